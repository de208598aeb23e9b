// Punycode (RFC 3492), the encoding of Unicode domain labels after "xn--".
#include "base/url_internal.h"

namespace talmor::url::detail {
namespace {

// The Punycode parameters: digit base 36, thresholds clamped to 1..26, and the bias adaptation
// constants with their starting values.
constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;

// Scales delta down (by 700 after the first code point, by 2 after later ones), adds delta /
// points, then counts the base-35 divisions that bring it to 455 or below; the result is the new
// bias.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
        delta /= kBase - kTmin;
        k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// Clamps k - bias into 1..26, the digit value below which a digit ends a number.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    if (k <= bias) return kTmin;
    if (k >= bias + kTmax) return kTmax;
    return k - bias;
}

// 0 to 25 map to 'a' to 'z', 26 to 35 to '0' to '9'; decoding accepts either letter case.
char encode_digit(std::uint32_t d) {
    return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

int decode_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0' + 26;
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    return -1;
}

}  // namespace

std::optional<std::string> punycode_encode(const std::u32string& input) {
    std::string out;
    for (const char32_t c : input) {
        if (c < 0x80) out.push_back(static_cast<char>(c));
    }
    const auto basic = static_cast<std::uint32_t>(out.size());
    std::uint32_t handled = basic;
    // The '-' separates the copied ASCII code points from the encoded part and is left out when
    // there are none.
    if (basic > 0) out.push_back('-');
    std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
    const auto length = static_cast<std::uint32_t>(input.size());
    while (handled < length) {
        std::uint32_t m = 0xffffffffu;
        for (const char32_t c : input) {
            if (c >= n && c < m) m = c;
        }
        // delta grows by (m - n) for every handled code point; the check fails the label rather
        // than let it wrap.
        if ((m - n) > (0xffffffffu - delta) / (handled + 1)) return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        for (const char32_t c : input) {
            if (c < n && ++delta == 0) return std::nullopt;
            if (c != n) continue;
            // Example "ü" (U+00FC): delta is 124, written with thresholds 1, 1, 26 as digits 19,
            // 3, 0, so the output is "tda".
            std::uint32_t q = delta;
            for (std::uint32_t k = kBase;; k += kBase) {
                const std::uint32_t t = threshold(k, bias);
                if (q < t) break;
                out.push_back(encode_digit(t + (q - t) % (kBase - t)));
                q = (q - t) / (kBase - t);
            }
            out.push_back(encode_digit(q));
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

std::optional<std::u32string> punycode_decode(std::string_view input) {
    std::u32string out;
    const std::size_t delimiter = input.rfind('-');
    std::size_t in = 0;
    // Only the last '-' separates; one at position 0 is not a separator and, being no digit, fails
    // the decode.
    if (delimiter != std::string_view::npos && delimiter > 0) {
        for (std::size_t j = 0; j < delimiter; ++j) {
            if (static_cast<unsigned char>(input[j]) >= 0x80) return std::nullopt;
            out.push_back(static_cast<char32_t>(input[j]));
        }
        in = delimiter + 1;
    }
    std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
    while (in < input.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (in >= input.size()) return std::nullopt;
            const int digit = decode_digit(input[in++]);
            if (digit < 0) return std::nullopt;
            const auto d = static_cast<std::uint32_t>(digit);
            if (d > (0xffffffffu - i) / w) return std::nullopt;
            i += d * w;
            const std::uint32_t t = threshold(k, bias);
            if (d < t) break;
            if (w > 0xffffffffu / (kBase - t)) return std::nullopt;
            w *= kBase - t;
        }
        // count is the length after insertion; i / count advances the code point n and i % count
        // is the insert position.
        const auto count = static_cast<std::uint32_t>(out.size() + 1);
        bias = adapt(i - old_i, count, old_i == 0);
        if (i / count > 0xffffffffu - n) return std::nullopt;
        n += i / count;
        i %= count;
        // Basic code points, surrogates and values beyond U+10FFFF may not come out of the
        // extended part.
        if (n < 0x80 || n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff)) return std::nullopt;
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

}  // namespace talmor::url::detail
