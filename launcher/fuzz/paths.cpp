// Fuzz target: safe_join and is_user_file. A joined path stays under the
// directory: it starts with it and no component after it is "." or "..".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "require.h"
#include "updater/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talmor::updater;
    const std::string_view rel(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path dir = "/game/dir";
    const auto joined = safe_join(dir, rel);
    if (joined) {
        const std::string text = joined->string();
        require(text.starts_with("/game/dir/"));
        require(text.size() > dir.string().size() + 1);
        require(text.find('\\') == std::string::npos);
        require(text.find('\0') == std::string::npos);  // the system would cut the name
        const std::filesystem::path below = std::filesystem::path(text.substr(10));
        for (const auto& part : below) {
            require(part != "..");
        }
        require(*below.begin() != ".");
        (void)is_user_file(*joined);
    } else {
        require(joined.error().message().find(std::string(rel)) != std::string::npos ||
                !talmor::is_valid_utf8(rel));
    }
    (void)is_user_file(std::filesystem::path(std::string(rel)));
    return 0;
}
