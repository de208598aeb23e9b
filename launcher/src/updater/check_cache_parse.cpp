// The strict reader of "launcher-check.json": any deviation from an object of
// [size, mtime_ns, "crc"] arrays gives the empty cache.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "updater/check_cache.h"
#include "updater/paths.h"

namespace talmor::updater {

namespace {

class Parser {
  public:
    explicit Parser(std::string_view text) : s_(text) {}

    std::optional<CheckCache> cache() {
        CheckCache out;
        skip_ws();
        if (!eat('{')) return std::nullopt;
        skip_ws();
        if (!eat('}')) {
            for (;;) {
                skip_ws();
                auto path = string();
                if (!path) return std::nullopt;
                skip_ws();
                if (!eat(':')) return std::nullopt;
                auto entry = entry_value();
                if (!entry) return std::nullopt;
                out.insert_or_assign(std::move(*path), std::move(*entry));
                skip_ws();
                if (eat(',')) continue;
                if (eat('}')) break;
                return std::nullopt;
            }
        }
        skip_ws();
        if (i_ != s_.size()) return std::nullopt;
        return out;
    }

  private:
    std::optional<CheckCacheEntry> entry_value() {
        CheckCacheEntry e;
        skip_ws();
        if (!eat('[')) return std::nullopt;
        skip_ws();
        auto size = number();
        if (!size) return std::nullopt;
        skip_ws();
        if (!eat(',')) return std::nullopt;
        skip_ws();
        auto mtime = number();
        if (!mtime) return std::nullopt;
        skip_ws();
        if (!eat(',')) return std::nullopt;
        skip_ws();
        auto crc = string();
        if (!crc) return std::nullopt;
        skip_ws();
        if (!eat(']')) return std::nullopt;
        e.size = *size;
        e.mtime_ns = *mtime;
        e.crc = std::move(*crc);
        return e;
    }

    // A whole non-negative number within 64 bits, in JSON's integer syntax.
    std::optional<std::uint64_t> number() {
        const std::size_t start = i_;
        std::uint64_t v = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            const auto d = static_cast<std::uint64_t>(s_[i_] - '0');
            if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) ||
                __builtin_add_overflow(v, d, &v)) {
                return std::nullopt;
            }
            ++i_;
        }
        const std::size_t len = i_ - start;
        if (len == 0) return std::nullopt;
        if (len > 1 && s_[start] == '0') return std::nullopt;  // leading zero
        return v;
    }

    std::optional<std::string> string() {
        if (!eat('"')) return std::nullopt;
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) return std::nullopt;
            const char c = s_[i_++];
            if (c == '"') break;
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (i_ >= s_.size()) return std::nullopt;
            switch (s_[i_++]) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    auto cp = hex4();
                    if (!cp) return std::nullopt;
                    std::uint32_t code = *cp;
                    if (code >= 0xDC00 && code <= 0xDFFF) return std::nullopt;
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (!eat('\\') || !eat('u')) return std::nullopt;
                        auto lo = hex4();
                        if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return std::nullopt;
                        code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
                    }
                    append_utf8(out, code);
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        if (!is_valid_utf8(out)) return std::nullopt;
        return out;
    }

    std::optional<std::uint32_t> hex4() {
        if (s_.size() - i_ < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return v;
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    bool eat(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }

    void skip_ws() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
            ++i_;
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

CheckCache parse_check_cache(std::string_view text) {
    auto parsed = Parser(text).cache();
    return parsed ? std::move(*parsed) : CheckCache{};
}

}  // namespace talmor::updater
