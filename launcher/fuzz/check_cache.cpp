// Fuzz target: the check cache reader, over the bytes as the cache file of a
// folder. Whatever it accepts must survive a write and a read unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "require.h"
#include "updater/check_cache.h"

namespace {

// One private directory for the whole run, holding the file the reader reads.
const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "talmor-fuzz-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

// `text` as the folder's cache file, read back through the launcher's reader.
talmor::updater::CheckCache read_as_file(std::string_view text) {
    {
        std::ofstream out(scratch_dir() / "launcher-check.json",
                          std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    return talmor::updater::read_check_cache(scratch_dir());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talmor::updater;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const CheckCache parsed = read_as_file(text);
    require(read_as_file(check_cache_json(parsed)) == parsed);
    return 0;
}
