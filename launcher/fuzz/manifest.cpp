// Fuzz target: a manifest body through parse_manifest, with the demo key compiled in
// and with and without the address override. Besides not crashing, whatever is
// accepted must hold the invariants every later step relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "require.h"
#include "updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talmor::updater;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    for (const bool override_flag : {false, true}) {
        auto parsed = parse_manifest(body, override_flag);
        if (!parsed) {
            require(!parsed.error().message().empty());
            continue;
        }
        const Manifest& m = *parsed;
        // The three maps of the signed list hold the same paths.
        require(m.crc_by_path.size() == m.sha256_by_path.size());
        require(m.crc_by_path.size() == m.size_by_path.size());
        for (const auto& [path, sha] : m.sha256_by_path) {
            require(m.crc_by_path.contains(path) && m.size_by_path.contains(path));
            for (const char c : std::string_view(sha)) require(!(c >= 'A' && c <= 'Z'));
        }
        // The list and its views agree: every file states all three values
        // and is found again by its path.
        require(m.files.size() == m.crc_by_path.size());
        for (std::size_t i = 0; i < m.files.size(); ++i) {
            const ManifestFile f = m.files.at_index(i);
            require(f.has_crc && f.has_sha256 && f.has_size);
            require(m.files.index_of(f.path) == i);
        }
        // No retired path is one of the signed list.
        for (const auto& path : m.delete_) require(!m.crc_by_path.contains(path));
        require(check_download_host(m.url, override_flag).ok());
    }
    return 0;
}
