// Fuzz target: content_range_start on any "Content-Range" value. An accepted value
// must begin with "bytes " after blanks and name a start that prints back as the
// digits it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "require.h"
#include "updater/download.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    talmor::http::Headers headers;
    headers.add("Content-Range", value);
    const auto start = talmor::updater::content_range_start(headers);
    if (!start) return 0;
    const auto at = value.find("bytes ");
    require(at != std::string::npos);
    for (std::size_t i = 0; i < at; ++i) {
        require(value[i] == ' ' || value[i] == '\t' || value[i] == '\n' || value[i] == '\r' ||
                value[i] == '\f' || value[i] == '\v');
    }
    require(value.find(std::to_string(*start), at) != std::string::npos);
    return 0;
}
