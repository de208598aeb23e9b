#include "base/exe_sibling.h"

#include <string>

namespace talmor {
namespace {

// Whether `s` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

std::filesystem::path exe_sibling(const std::filesystem::path& exe, std::string_view suffix) {
    // The extension as the file name's text after its last dot, a leading dot
    // (hidden file) not counting as one.
    std::string extension = exe.extension().string();
    if (!extension.empty()) extension.erase(0, 1);  // drop the dot
    if (extension.empty() || !is_utf8(extension)) extension = "exe";
    std::filesystem::path out = exe;
    out.replace_extension(extension + std::string(suffix));
    return out;
}

}  // namespace talmor
