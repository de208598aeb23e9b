// The lexical layer of json::Reader: numbers, strings and their escapes, UTF-8, and the
// text of a float in messages.
#include "base/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace talmor::json {

namespace {

// The shared messages. kEofValue is also what a number gets when its text stops at the end of
// input, after a '-', a '.', an 'e' or an exponent sign.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";

}  // namespace

// Takes the shortest round-trip digits from to_chars in scientific form, then moves the decimal
// point by the exponent. For 125.0, "1.25e+02" gives digits "125" and exp 2, so "125.0"; for
// 0.015, "1.5e-02" gives "0.015".
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.25e+02"
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exp = 0;
    // Steps over a '+' after 'e', because from_chars does not accept a leading plus. A '-' is
    // kept, so exp reads negative.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    // value = d.ddd × 10^exp
    if (exp >= 0) {
        const auto int_len = static_cast<std::size_t>(exp) + 1;
        // Every digit belongs before the point, so the rest is padded with zeros: 1e3 is "1e+03",
        // digits "1", int_len 4, giving "1000.0".
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            // Some digits fall after the point: "1.25e+00" has int_len 1 and gives "1.25".
            out += digits.substr(0, int_len);
            out += '.';
            out += digits.substr(int_len);
        }
    } else {
        // The leading digit sits -exp - 1 zeros after "0.". For exp -2 that is one zero, so digits
        // "15" give "0.015".
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

ReadResult<bool> Reader::number_grammar() {
    // Errors for a byte that was taken use error(). A byte only looked at uses peek_error, so both
    // place the error just after the offending byte.
    bool is_float = false;
    if (peek_byte() == '-') ++pos_;
    if (pos_ >= in_.size()) return err(error(std::string(kEofValue)));
    const char first = in_[pos_++];
    if (first == '0') {
        // A leading zero may not be followed by a digit. "01" fails with "invalid number", placed
        // after the '1'.
        if (is_ascii_digit(peek_byte())) return err(peek_error(std::string(kInvalidNumber)));
    } else if (first >= '1' && first <= '9') {
        while (is_ascii_digit(peek_byte())) ++pos_;
    } else {
        // The byte after an optional '-' is not a digit, as in "-x". It was taken, so the error is
        // placed after it.
        return err(error(std::string(kInvalidNumber)));
    }
    if (peek_byte() == '.') {
        is_float = true;
        ++pos_;
        if (!is_ascii_digit(peek_byte())) {
            // A '.' must be followed by a digit. "1." at the end of input is "EOF while parsing a
            // value"; "1.x" is "invalid number".
            return err(peek_error(std::string(pos_ < in_.size() ? kInvalidNumber : kEofValue)));
        }
        while (is_ascii_digit(peek_byte())) ++pos_;
    }
    if (peek_byte() == 'e' || peek_byte() == 'E') {
        is_float = true;
        ++pos_;
        if (peek_byte() == '+' || peek_byte() == '-') ++pos_;
        // An exponent needs at least one digit after its optional sign.
        if (pos_ >= in_.size()) return err(error(std::string(kEofValue)));
        if (!is_ascii_digit(static_cast<unsigned char>(in_[pos_++]))) {
            return err(error(std::string(kInvalidNumber)));
        }
        while (is_ascii_digit(peek_byte())) ++pos_;
    }
    return is_float;
}

// `text` has already passed number_grammar, so every byte after an optional '-' is a digit. The
// check stops before mag * 10 + d could pass 2^64 - 1. "18446744073709551616" therefore returns
// nothing and reads as a float.
inline std::optional<Reader::Number> Reader::integer_number(std::string_view text) {
    const bool negative = text.front() == '-';
    std::uint64_t mag = 0;
    for (char c : text.substr(negative ? 1 : 0)) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        mag = mag * 10 + d;
    }
    Number n;
    n.text = text;
    n.integer = true;
    if (!negative) {
        n.kind = NumKind::kU64;
        n.u = mag;
        return n;
    }
    constexpr std::uint64_t kMinMag = std::uint64_t{1} << 63;
    // "-0" and magnitudes above 2^63 are not i64s. Exactly 2^63 is set directly, because negating
    // it as an int64 would overflow.
    if (mag == 0 || mag > kMinMag) return std::nullopt;
    n.kind = NumKind::kI64;
    n.i =
        mag == kMinMag ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
    return n;
}

namespace {

// For a number text whose double is out of range: true when its magnitude is
// too large for a double, false when it is too small (the decimal exponent of
// its leading digit decides).
bool beyond_largest_double(std::string_view text) {
    // Finds the decimal exponent of the first non-zero digit, and its sign decides. For "1e400":
    // int_len 1, lead 0, 1 - 0 - 1 + 400 = 400 > 0, so too large. For "0.001e-400": lead 3, 1 - 3
    // - 1 - 400 = -403, so too small.
    const bool negative = text.front() == '-';
    long long exp10 = 0;
    const auto e = text.find_first_of("eE");
    if (e != std::string_view::npos) {
        std::size_t k = e + 1;
        bool neg_exp = false;
        if (text[k] == '+' || text[k] == '-') neg_exp = text[k++] == '-';
        for (; k < text.size(); ++k) {
            // Exponent digits stop counting once exp10 reaches 100000, so a very long exponent
            // cannot overflow; only its sign and size matter here.
            if (exp10 < 100000) exp10 = exp10 * 10 + (text[k] - '0');
        }
        if (neg_exp) exp10 = -exp10;
    }
    const std::string_view mant =
        text.substr(negative ? 1 : 0,
                    e == std::string_view::npos ? std::string_view::npos : e - (negative ? 1 : 0));
    const auto dot = mant.find('.');
    const long long int_len =
        static_cast<long long>(dot == std::string_view::npos ? mant.size() : dot);
    long long lead = 0;  // index of the first non-zero digit among all digits
    for (char c : mant) {
        if (c == '.') continue;
        if (c != '0') break;
        ++lead;
    }
    return int_len - lead - 1 + exp10 > 0;
}

}  // namespace

// The text has passed the grammar check, so from_chars only reports out-of-range here. A number
// too small yields a zero with the sign as written.
ReadResult<double> Reader::float_value(std::string_view text) const {
    double f = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), f);
    if (res.ec != std::errc::result_out_of_range) return f;
    if (beyond_largest_double(text)) return err(error("number out of range"));
    return text.front() == '-' ? -0.0 : 0.0;
}

// Integers within u64 or i64 stay exact. Everything else goes through float_value. `integer`
// records whether the text had no fraction or exponent, so "-0" and 2^64 come back as kF64 with
// integer true.
ReadResult<Reader::Number> Reader::number() {
    const std::size_t start = pos_;
    auto is_float = number_grammar();
    if (!is_float) return pass_on(is_float);
    const std::string_view text = in_.substr(start, pos_ - start);
    if (!*is_float) {
        if (auto n = integer_number(text)) return *n;
    }
    // A float: a fraction or exponent, -0, or an integer outside the 64-bit ranges.
    auto f = float_value(text);
    if (!f) return pass_on(f);
    Number n;
    n.kind = NumKind::kF64;
    n.f = *f;
    n.text = text;
    n.integer = !*is_float;
    return n;
}

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------

ReadResult<std::uint16_t> Reader::hex4() {
    // With fewer than four bytes left, it takes them all and reports EOF. Otherwise all four are
    // taken even when one is not a hex digit, so "invalid escape" is placed after the escape; h &
    // 0xf keeps a -1 from spoiling v.
    if (in_.size() - pos_ < 4) {
        pos_ = in_.size();
        return err(error(std::string(kEofString)));
    }
    std::uint16_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_digit_value(in_[pos_ + k]);
        if (h < 0) ok = false;
        v = static_cast<std::uint16_t>((v << 4) | (h & 0xf));
    }
    pos_ += 4;
    if (!ok) return err(error("invalid escape"));
    return v;
}

namespace {

// Where a string's decoded bytes go: a std::string, or back into the input
// over the bytes already read (InPlace).
struct InPlace {
    char* begin = nullptr;
    std::size_t size = 0;
    void append(const char* p, std::size_t n) {
        if (p != begin + size) std::memmove(begin + size, p, n);
        size += n;
    }
    void push_back(char c) { begin[size++] = c; }
};

// Checks a string without keeping it: its decoded text is valid UTF-8 when
// every run of bytes between escapes is (an escape decodes to whole
// characters).
struct Checked {
    // Once a run is invalid, `valid` stays false and later runs are not checked.
    bool valid = true;
    void append(const char* p, std::size_t n) {
        if (valid) valid = is_valid_utf8(std::string_view(p, n));
    }
    void push_back(char) {}
};

bool valid_text(const std::string& s) {
    return is_valid_utf8(s);
}
// string_in_place runs a Checked pass over the same bytes first, so the in-place pass checks
// nothing again.
bool valid_text(const InPlace&) {
    return true;  // checked before it was written
}
bool valid_text(const Checked& s) {
    return s.valid;
}

void put_utf8(std::string& out, char32_t cp) {
    append_utf8(out, cp);
}
void put_utf8(InPlace& out, char32_t cp) {
    std::string bytes;
    append_utf8(bytes, cp);
    out.append(bytes.data(), bytes.size());
}
void put_utf8(Checked&, char32_t) {}

}  // namespace

template <class Out>
ReadResult<void> Reader::decode_unicode_escape(Out* out) {
    auto first = hex4();
    if (!first) return pass_on(first);
    if (out == nullptr) return {};  // skipping: the code point is not checked
    const std::uint16_t n = *first;
    if (n >= 0xdc00 && n <= 0xdfff) return err(error("lone leading surrogate in hex escape"));
    if (n < 0xd800 || n > 0xdbff) {
        put_utf8(*out, n);
        return {};
    }
    for (char expected : {'\\', 'u'}) {
        if (pos_ >= in_.size()) return err(error(std::string(kEofString)));
        // The byte is taken before it is compared, so a mismatch is placed after it.
        if (in_[pos_++] != expected) return err(error("unexpected end of hex escape"));
    }
    auto second = hex4();
    if (!second) return pass_on(second);
    const std::uint16_t n2 = *second;
    if (n2 < 0xdc00 || n2 > 0xdfff) return err(error("lone leading surrogate in hex escape"));
    put_utf8(*out, static_cast<char32_t>(
                       ((static_cast<std::uint32_t>(n - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000));
    return {};
}

// A quick scan stops at a quote, backslash or control byte without moving pos_. Only when a quote
// stopped it is the input itself returned. Otherwise string_body decodes into `scratch` from the
// string's start.
ReadResult<std::string_view> Reader::string_body_ref(std::string& scratch) {
    std::size_t k = pos_;
    while (k < in_.size()) {
        const auto c = static_cast<unsigned char>(in_[k]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++k;
    }
    if (k < in_.size() && in_[k] == '"') {
        const std::string_view body = in_.substr(pos_, k - pos_);
        pos_ = k + 1;
        if (!is_valid_utf8(body)) return err(error("invalid unicode code point"));
        return body;
    }
    scratch.clear();
    if (auto s = string_body(&scratch); !s) return pass_on(s);
    return std::string_view(scratch);
}

ReadResult<std::string_view> Reader::string_ref(std::string& scratch) {
    auto c = peek_value();
    if (!c) return pass_on(c);
    if (*c != '"') return err(invalid_type("a string"));
    ++pos_;
    return string_body_ref(scratch);
}

ReadResult<std::string_view> Reader::string_in_place(std::string& scratch) {
    if (writable_ == nullptr) return string_ref(scratch);
    auto c = peek_value();
    if (!c) return pass_on(c);
    if (*c != '"') return err(invalid_type("a string"));
    ++pos_;
    // Checked first, so that an error is placed in the bytes as written;
    // then decoded over them.
    const std::size_t start = pos_;
    Checked checked;
    // The first pass keeps nothing and can fail; it places errors against the bytes as written,
    // before any are overwritten.
    if (auto s = decode_string(&checked); !s) return pass_on(s);
    const std::size_t end = pos_;
    // The bytes before the string keep their positions; those after it are
    // counted from its end (a valid string holds no line break as written).
    mark(end);
    pos_ = start;
    InPlace out{writable_ + start};
    (void)decode_string(&out);
    pos_ = end;
    return std::string_view(out.begin, out.size);
}

ReadResult<void> Reader::string_body(std::string* out) {
    return decode_string(out);
}

template <class Out>
ReadResult<void> Reader::decode_string(Out* out) {
    // Each turn copies a run of plain bytes, then handles the byte that stopped the run: a closing
    // quote, an escape, or a raw control byte below 0x20 (an error).
    while (true) {
        std::size_t k = pos_;
        while (k < in_.size()) {
            const auto c = static_cast<unsigned char>(in_[k]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++k;
        }
        if (out) out->append(in_.data() + pos_, k - pos_);
        pos_ = k;
        if (pos_ >= in_.size()) return err(error(std::string(kEofString)));
        const char c = in_[pos_++];
        if (c == '"') {
            // For a std::string the whole decoded text is checked at the closing quote. While
            // skipping (out null) UTF-8 is not checked.
            if (out && !valid_text(*out)) return err(error("invalid unicode code point"));
            return {};
        }
        if (c != '\\')
            return err(error("control character (\\u0000-\\u001F) found while parsing a string"));
        if (pos_ >= in_.size()) return err(error(std::string(kEofString)));
        const char e = in_[pos_++];
        char decoded = 0;
        switch (e) {
            case '"':
                decoded = '"';
                break;
            case '\\':
                decoded = '\\';
                break;
            case '/':
                decoded = '/';
                break;
            case 'b':
                decoded = '\b';
                break;
            case 'f':
                decoded = '\f';
                break;
            case 'n':
                decoded = '\n';
                break;
            case 'r':
                decoded = '\r';
                break;
            case 't':
                decoded = '\t';
                break;
            case 'u':
                if (auto s = decode_unicode_escape(out); !s) return s;
                continue;
            default:
                return err(error("invalid escape"));
        }
        if (out) out->push_back(decoded);
    }
}

}  // namespace talmor::json
