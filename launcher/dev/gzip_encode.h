// gzip-encodes a buffer in one member, as a server sends a body with
// Content-Encoding: gzip and as the publisher writes a file's ".gz" form. Shared
// by the development commands and the tests' HTTP server.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace talmor::dev {

// `level` is zlib's (Z_DEFAULT_COMPRESSION, or 1 to 9); `mem_level` 1 to 9.
inline Result<std::string, std::string> gzip_encode(std::string_view data, int level,
                                                    int mem_level) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, mem_level, Z_DEFAULT_STRATEGY) != Z_OK) {
        return err(std::string("zlib deflateInit2 failed"));
    }
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return err(std::string("zlib deflate failed"));
    return out;
}

}  // namespace talmor::dev
