// Test-only JSON reader: recursive descent over the whole text.
#include "support/mini_json.h"

#include <cstdlib>

#include "base/utf8.h"

namespace talmor::testing::mini_json {
namespace {

// Parses s_ with the cursor i_; each method starts at i_ and, on success, leaves i_ just past what
// it read. Any error returns false and does not restore i_.
class Reader {
  public:
    explicit Reader(std::string_view text) : s_(text) {}

    // A document is one value followed only by whitespace; e.g. "1 2" fails because i_ stops at
    // the '2'.
    std::optional<Value> document() {
        Value v;
        if (!value(v, 0)) return std::nullopt;
        skip_space();
        if (i_ != s_.size()) return std::nullopt;
        return v;
    }

  private:
    void skip_space() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
            ++i_;
        }
    }

    // Compares a prefix only, so "nullx" consumes "null" and the caller then fails on the 'x'.
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    bool value(Value& v, int depth) {
        // Nesting deeper than 64 levels is rejected so the recursion depth stays bounded.
        if (depth > 64) return false;
        skip_space();
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        if (c == '{') return object(v, depth);
        if (c == '[') return array(v, depth);
        if (c == '"') {
            v.kind = Value::Kind::String;
            return string(v.string);
        }
        // null leaves v at its default Null kind.
        if (literal("null")) return true;
        if (literal("true") || literal("false")) {
            v.kind = Value::Kind::Bool;
            // Tells the two words apart by their last two letters: "true" ends in "ue", "false" in
            // "se".
            v.boolean = s_[i_ - 1] == 'e' && s_[i_ - 2] == 'u';
            return true;
        }
        return number(v);
    }

    bool number(Value& v) {
        const std::size_t start = i_;
        // Takes the longest run of number characters, and strtod must consume all of it; e.g.
        // "1-2" fails because strtod stops at '-', while "1e5" gives 100000.
        while (i_ < s_.size() &&
               std::string_view("+-0123456789.eE").find(s_[i_]) != std::string_view::npos) {
            ++i_;
        }
        if (i_ == start) return false;
        const std::string digits(s_.substr(start, i_ - start));
        char* end = nullptr;
        v.number = std::strtod(digits.c_str(), &end);
        if (end != digits.c_str() + digits.size()) return false;
        v.kind = Value::Kind::Number;
        return true;
    }

    bool array(Value& v, int depth) {
        v.kind = Value::Kind::Array;
        ++i_;
        skip_space();
        // An empty array closes at once; otherwise a comma must follow each item, so "[1,]" fails
        // when value meets ']'.
        if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
        for (;;) {
            Value item;
            if (!value(item, depth + 1)) return false;
            v.array.push_back(std::move(item));
            skip_space();
            if (i_ >= s_.size()) return false;
            if (s_[i_++] == ']') return true;
            if (s_[i_ - 1] != ',') return false;
        }
    }

    bool object(Value& v, int depth) {
        v.kind = Value::Kind::Object;
        ++i_;
        skip_space();
        // An empty object closes at once; each member needs a quoted key, then ':', then a value,
        // and "{,}" fails at the key check.
        if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
        for (;;) {
            skip_space();
            std::string key;
            if (i_ >= s_.size() || s_[i_] != '"' || !string(key)) return false;
            skip_space();
            if (i_ >= s_.size() || s_[i_++] != ':') return false;
            Value item;
            if (!value(item, depth + 1)) return false;
            // Members keep their order, and duplicate keys are all kept; find returns the first.
            v.object.push_back(Member{std::move(key), std::move(item)});
            skip_space();
            if (i_ >= s_.size()) return false;
            if (s_[i_++] == '}') return true;
            if (s_[i_ - 1] != ',') return false;
        }
    }

    // Reads exactly four hex digits of either case; e.g. "00E9" gives 0xe9.
    bool hex4(unsigned& out) {
        if (i_ + 4 > s_.size()) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            out <<= 4;
            if (c >= '0' && c <= '9') {
                out |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                out |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                out |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    bool string(std::string& out) {
        ++i_;  // opening quote
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"') return true;
            // Raw control characters below 0x20 are rejected inside strings.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (i_ >= s_.size()) return false;
            const char e = s_[i_++];
            switch (e) {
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
                    unsigned cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xd800 && cp <= 0xdbff && s_.substr(i_, 2) == "\\u") {
                        const std::size_t save = i_;
                        i_ += 2;
                        unsigned low = 0;
                        // Bad hex in the second escape fails the whole string.
                        if (!hex4(low)) return false;
                        if (low >= 0xdc00 && low <= 0xdfff) {
                            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                        } else {
                            i_ = save;  // the next escape stands on its own
                        }
                    }
                    // Any surrogate still unpaired, high or low, becomes U+FFFD before UTF-8
                    // encoding.
                    if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
                    talmor::append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default:
                    return false;
            }
        }
        // Text that ends before the closing quote is an error.
        return false;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

// Linear search in member order; a value that is not an object has no members and gives nullptr.
const Value* Value::find(std::string_view key) const {
    for (const Member& m : object) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

std::optional<Value> parse(std::string_view text) {
    return Reader(text).document();
}

}  // namespace talmor::testing::mini_json
