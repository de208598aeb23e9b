/*
 * A pull reader over JSON text held whole in `in_`. The caller drives it value by value:
 * begin_array, next_element and end_array for lists; begin_object, next_key or next_key_ref and
 * end_object for objects; scalar reads in between; finish at the end. `depth_` and
 * `first_[depth_]` track whether a comma is owed before the next item. `colon_pending_` defers the
 * ':' after a key to the next value read. Positions are computed only when an error is made, from
 * a cached mark that moves forward as input is released. skip walks any value without building it.
 */
#include "base/json_reader.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/hex.h"

namespace talmor::json {

namespace {

// A string as the error texts quote it, as in `string "a\"b"`: between double
// quotes, with quote, backslash, line feed, carriage return, tab and NUL escaped,
// and any other control character as \u{hex}.
std::string debug_string(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 0x10) out.push_back(hex_digit(c >> 4));
                    out.push_back(hex_digit(c));
                    out += "}";
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += "\"";
    return out;
}

// The same EOF texts are shared by every reader method, chosen by which kind of container is open
// where the input ran out.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kTrailingChars = "trailing characters";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kExpectedValue = "expected value";

}  // namespace

std::string Error::text() const {
    if (!position) return message;
    return message + " at line " + std::to_string(position->line) + " column " +
           std::to_string(position->column);
}

// ---------------------------------------------------------------------------
// Positions and errors
// ---------------------------------------------------------------------------

Position Reader::position_of(std::size_t index) const {
    // Newlines are counted from the start, or from the cached mark when `index` is at or past it,
    // and the column is the byte count since the last newline. For example, with the mark at index
    // 100, column 10, and no newline up to index 130, `line_start` is 90 and the column is 40.
    Position p;
    std::size_t line_start = 0;
    std::size_t from = 0;
    if (index >= mark_index_) {
        p.line = mark_.line;
        line_start = mark_index_ - mark_.column;
        from = mark_index_;
    }
    const char* at = in_.data() + from;
    const char* const end = in_.data() + index;
    while (at < end) {
        const auto* nl = static_cast<const char*>(std::memchr(at, '\n', end - at));
        if (nl == nullptr) break;
        ++p.line;
        line_start = static_cast<std::size_t>(nl - in_.data()) + 1;
        at = nl + 1;
    }
    p.column = index - line_start;
    return p;
}

// The mark only moves forward. position_of relies on the mark only for indexes at or after it, so
// moving it back would make later lookups scan from the start again.
void Reader::mark(std::size_t index) {
    if (index <= mark_index_) return;
    mark_ = position_of(index);
    mark_index_ = index;
}

// Hands `release_` the bytes from `released_` to `pos_`, each range once. The mark is moved to
// `pos_` first, so later positions are counted from there and the released bytes are never scanned
// again.
void Reader::release_read() {
    if (!release_ || pos_ <= released_) return;
    mark(pos_);
    release_(released_, pos_);
    released_ = pos_;
}

Error Reader::error(std::string message) const {
    return Error{std::move(message), position()};
}

// Reports the byte at `pos_` as already read: the position of `pos_ + 1`, clamped to the input's
// end. For example, an unexpected byte at index 5 is placed at index 6.
Error Reader::peek_error(std::string message) const {
    return Error{std::move(message), position_of(std::min(in_.size(), pos_ + 1))};
}

Error Reader::fail_here(std::string message) const {
    return error(std::move(message));
}

// Leaves the reader past a closing ']' or a comma when one comes next, and drops one nesting level
// so the caller's begin/end pairs stay balanced after a failed element. The guard keeps `depth_`
// from going below zero.
Error Reader::fail_in_array(std::string message) {
    skip_ws();
    if (peek_byte() == ']') {
        ++pos_;
    } else if (peek_byte() == ',') {
        ++pos_;
        skip_ws();
    }
    if (depth_ > 0) --depth_;
    return error(std::move(message));
}

// Also clears `colon_pending_`, so a key read just before the failure does not make the next value
// demand a ':'.
Error Reader::fail_in_object(std::string message) {
    colon_pending_ = false;
    skip_ws();
    if (peek_byte() == '}') ++pos_;
    if (depth_ > 0) --depth_;
    return error(std::move(message));
}

// ---------------------------------------------------------------------------
// Low-level scanning
// ---------------------------------------------------------------------------

void Reader::skip_ws() {
    while (pos_ < in_.size()) {
        const char c = in_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++pos_;
    }
}

// Takes the ':' still owed after next_key before any value. Where it is missing, the result is an
// EOF-in-object error or "expected `:`" at the byte found.
ReadResult<void> Reader::before_value() {
    if (colon_pending_) {
        colon_pending_ = false;
        skip_ws();
        const int c = peek_byte();
        if (c < 0) return err(peek_error(std::string(kEofObject)));
        if (c != ':') return err(peek_error("expected `:`"));
        ++pos_;
    }
    skip_ws();
    return {};
}

ReadResult<char> Reader::peek_value() {
    if (auto s = before_value(); !s) return pass_on(s);
    const int c = peek_byte();
    if (c < 0) return err(peek_error(std::string(kEofValue)));
    return static_cast<char>(c);
}

// Checks the rest of a literal after its first letter. For example, "nul" at the end gives the EOF
// text, while "nulx" gives "expected ident". `pos_` has already passed the mismatching byte when
// the error is made.
ReadResult<void> Reader::ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= in_.size()) return err(error(std::string(kEofValue)));
        if (in_[pos_++] != expected) return err(error("expected ident"));
    }
    return {};
}

// Refuses when depth_ + 1 reaches kMaxDepth, so at most kMaxDepth - 1 levels open. The check is
// made before `pos_` moves past the bracket.
ReadResult<void> Reader::enter() {
    if (depth_ + 1 >= kMaxDepth) return err(peek_error("recursion limit exceeded"));
    return {};
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

Error Reader::invalid_type(std::string_view expected) {
    // Reads the offending value to name it in the message; scalars are consumed, but containers
    // are named by their bracket only. For example, boolean() on 42 gives "invalid type: integer
    // `42`, expected a boolean". When the value itself is malformed, that parse error is returned
    // instead.
    auto c = peek_value();
    if (!c) return std::move(c).error();
    std::string found;
    switch (*c) {
        case 'n':
            ++pos_;
            if (auto s = ident("ull"); !s) return std::move(s).error();
            found = "null";
            break;
        case 't':
            ++pos_;
            if (auto s = ident("rue"); !s) return std::move(s).error();
            found = "boolean `true`";
            break;
        case 'f':
            ++pos_;
            if (auto s = ident("alse"); !s) return std::move(s).error();
            found = "boolean `false`";
            break;
        case '"': {
            ++pos_;
            std::string s;
            if (auto r = string_body(&s); !r) return std::move(r).error();
            found = "string " + debug_string(s);
            break;
        }
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default: {
            if (*c != '-' && !is_ascii_digit(static_cast<unsigned char>(*c))) {
                return peek_error(std::string(kExpectedValue));
            }
            auto n = number();
            if (!n) return std::move(n).error();
            switch (n->kind) {
                case NumKind::kU64:
                    found = "integer `" + std::to_string(n->u) + "`";
                    break;
                case NumKind::kI64:
                    found = "integer `" + std::to_string(n->i) + "`";
                    break;
                case NumKind::kF64:
                    found = "floating point `" + float_text(n->f) + "`";
                    break;
            }
        }
    }
    return error("invalid type: " + found + ", expected " + std::string(expected));
}

// Anything other than 'n' is left unconsumed and gives false, so the caller can go on to read the
// value as another type.
ReadResult<bool> Reader::null() {
    auto c = peek_value();
    if (!c) return pass_on(c);
    if (*c != 'n') return false;
    ++pos_;
    if (auto s = ident("ull"); !s) return pass_on(s);
    return true;
}

// Finds the closing quote by memchr and skips quotes escaped by an odd run of backslashes. For
// example, a quote after `a\\` closes the string, while one after `a\` does not. The run count
// stops at `from`, and the result is in_.size() when no closing quote exists.
std::size_t Reader::string_end(std::size_t from) const {
    std::size_t k = from;
    while (k < in_.size()) {
        const void* quote = std::memchr(in_.data() + k, '"', in_.size() - k);
        if (quote == nullptr) return in_.size();
        k = static_cast<std::size_t>(static_cast<const char*>(quote) - in_.data());
        // Escaped when an odd number of backslashes comes before it.
        std::size_t slashes = 0;
        while (k - slashes > from && in_[k - slashes - 1] == '\\') ++slashes;
        if (slashes % 2 == 0) return k;
        ++k;
    }
    return in_.size();
}

ReadResult<std::string> Reader::string() {
    auto c = peek_value();
    if (!c) return pass_on(c);
    if (*c != '"') return err(invalid_type("a string"));
    ++pos_;
    std::string out;
    // A long string (a signed payload) is decoded into room made once: the
    // bytes up to its closing quote, which its escapes can only shorten.
    const std::size_t end = string_end(pos_);
    // The scan runs for every string, but room is reserved only above 4096 bytes; shorter strings
    // grow as they decode.
    if (end - pos_ > 4096) out.reserve(end - pos_);
    if (auto s = string_body(&out); !s) return pass_on(s);
    return out;
}

// Only a number parsed as an unsigned integer is accepted. For example, -5 gives "invalid value:
// integer `-5`, expected u64", and 1.5 gives "invalid type: floating point".
ReadResult<std::uint64_t> Reader::u64() {
    auto c = peek_value();
    if (!c) return pass_on(c);
    if (*c != '-' && !is_ascii_digit(static_cast<unsigned char>(*c)))
        return err(invalid_type("u64"));
    auto n = number();
    if (!n) return pass_on(n);
    switch (n->kind) {
        case NumKind::kU64:
            return n->u;
        case NumKind::kI64:
            return err(
                error("invalid value: integer `" + std::to_string(n->i) + "`, expected u64"));
        case NumKind::kF64:
            // An integer below -2^63 is read as a float, but is still a negative count.
            if (n->integer && n->f < 0) {
                return err(
                    error("invalid value: integer `" + std::string(n->text) + "`, expected u64"));
            }
            break;
    }
    return err(error("invalid type: floating point `" + float_text(n->f) + "`, expected u64"));
}

ReadResult<bool> Reader::boolean() {
    auto c = peek_value();
    if (!c) return pass_on(c);
    if (*c == 't' || *c == 'f') {
        ++pos_;
        if (auto s = ident(*c == 't' ? "rue" : "alse"); !s) return pass_on(s);
        return *c == 't';
    }
    return err(invalid_type("a boolean"));
}

// Returns the raw text of the skipped value as a view into `in_`, starting after any pending colon
// and leading whitespace.
ReadResult<std::string_view> Reader::skip() {
    if (auto s = before_value(); !s) return pass_on(s);
    const std::size_t start = pos_;
    if (auto s = skip_any(); !s) return pass_on(s);
    return in_.substr(start, pos_ - start);
}

// Takes one scalar value whole, or only the opening bracket of a container,
// which it pushes on `stack`. True when it opened a container.
[[gnu::always_inline]] inline ReadResult<bool> Reader::skip_scalar_or_open(std::string& stack) {
    skip_ws();
    const int c = peek_byte();
    if (c < 0) return err(peek_error(std::string(kEofValue)));
    switch (c) {
        case 'n':
        case 't':
        case 'f':
            ++pos_;
            if (auto s = ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"); !s) return pass_on(s);
            return false;
        case '"':
            ++pos_;
            if (auto s = string_body(nullptr); !s) return pass_on(s);
            return false;
        case '[':
        case '{':
            ++pos_;
            stack.push_back(static_cast<char>(c));
            return true;
        default: {
            if (c != '-' && !is_ascii_digit(c)) return err(peek_error(std::string(kExpectedValue)));
            if (auto s = number_grammar(); !s) return pass_on(s);
            return false;
        }
    }
}

// After a value, or after a container's opening bracket (`after_value`
// false): takes the closing brackets that follow, popping `stack`, then the
// comma before the next element or member. False when the outermost
// container has closed (or none was open): the value is whole.
[[gnu::always_inline]] inline ReadResult<bool> Reader::skip_to_next_item(std::string& stack,
                                                                         bool after_value) {
    while (!stack.empty()) {
        const char frame = stack.back();
        const char close = frame == '[' ? ']' : '}';
        skip_ws();
        const int d = peek_byte();
        if (d < 0) return err(peek_error(std::string(frame == '[' ? kEofList : kEofObject)));
        if (d == close) {
            ++pos_;
            stack.pop_back();
            after_value = true;
            continue;
        }
        if (after_value) {
            if (d != ',') {
                return err(
                    peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
            }
            ++pos_;
            skip_ws();
            // A comma directly before the closing bracket, as in "[1,]", is reported as a trailing
            // comma rather than as a missing value.
            if (peek_byte() == close) return err(peek_error(std::string(kTrailingComma)));
        }
        return true;
    }
    return false;
}

// Inside an object, before a member: takes its key and the ':' after it.
[[gnu::always_inline]] inline ReadResult<void> Reader::skip_member_key() {
    skip_ws();
    const int k = peek_byte();
    if (k < 0) return err(peek_error(std::string(kEofObject)));
    if (k != '"') return err(peek_error(std::string(kKeyMustBeString)));
    ++pos_;
    if (auto s = string_body(nullptr); !s) return s;
    skip_ws();
    const int colon = peek_byte();
    if (colon < 0) return err(peek_error(std::string(kEofObject)));
    if (colon != ':') return err(peek_error("expected `:`"));
    ++pos_;
    return {};
}

// Walks one value of any depth with an explicit stack of the open containers:
// one item (a scalar or an opening bracket) at a time, then what closes or
// separates it, then a member's key where the innermost container is an object.
ReadResult<void> Reader::skip_any() {
    // This walk does not call enter, so its nesting is bounded by heap memory rather than by
    // kMaxDepth.
    std::string stack;  // '[' or '{' per open container, innermost last
    while (true) {
        auto opened = skip_scalar_or_open(stack);
        if (!opened) return pass_on(opened);
        auto more = skip_to_next_item(stack, !*opened);
        if (!more) return pass_on(more);
        if (!*more) return {};
        // After a separator, or after '{' with no members yet closed, the next item in an object
        // is a member, so its key and ':' come before its value.
        if (stack.back() == '{') {
            if (auto s = skip_member_key(); !s) return s;
        }
    }
}

// ---------------------------------------------------------------------------
// Containers
// ---------------------------------------------------------------------------

ReadResult<void> Reader::begin_array(std::string_view expected) {
    // Marks the new level as expecting its first element, so next_element asks for no comma before
    // it.
    auto c = peek_value();
    if (!c) return pass_on(c);
    if (*c != '[') return err(invalid_type(expected));
    if (auto s = enter(); !s) return s;
    ++pos_;
    ++depth_;
    first_[depth_] = true;
    return {};
}

// Does not take the ']' (end_array does), so the loop is: next_element true, read the element, and
// repeat until false, then end_array. For example, "[1,2]" gives true, true, false.
ReadResult<bool> Reader::next_element() {
    skip_ws();
    const int c = peek_byte();
    if (c < 0) return err(peek_error(std::string(kEofList)));
    if (c == ']') return false;
    if (first_[depth_]) {
        first_[depth_] = false;
        return true;
    }
    if (c != ',') return err(peek_error("expected `,` or `]`"));
    ++pos_;
    skip_ws();
    const int d = peek_byte();
    if (d == ']') return err(peek_error(std::string(kTrailingComma)));
    if (d < 0) return err(peek_error(std::string(kEofValue)));
    return true;
}

// Reached with elements left unread, it fails. For example, after reading only the 1 of "[1,2]",
// the ',' is taken and '2' is reported as trailing characters.
ReadResult<void> Reader::end_array() {
    skip_ws();
    const int c = peek_byte();
    if (c == ']') {
        ++pos_;
        --depth_;
        return {};
    }
    if (c < 0) return err(peek_error(std::string(kEofList)));
    if (c == ',') {
        ++pos_;
        skip_ws();
        if (peek_byte() == ']') return err(peek_error(std::string(kTrailingComma)));
    }
    return err(peek_error(std::string(kTrailingChars)));
}

ReadResult<void> Reader::begin_object(std::string_view expected) {
    auto c = peek_value();
    if (!c) return pass_on(c);
    if (*c != '{') return err(invalid_type(expected));
    if (auto s = enter(); !s) return s;
    ++pos_;
    ++depth_;
    first_[depth_] = true;
    return {};
}

// Up to and including the '"' that opens the next key: true. False when '}'
// is next (not taken).
ReadResult<bool> Reader::key_start() {
    colon_pending_ = false;
    skip_ws();
    const int c = peek_byte();
    if (c < 0) return err(peek_error(std::string(kEofObject)));
    if (c == '}') return false;
    // The first member needs no comma; every later one does.
    if (first_[depth_]) {
        first_[depth_] = false;
        if (c != '"') return err(peek_error(std::string(kKeyMustBeString)));
    } else {
        if (c != ',') return err(peek_error("expected `,` or `}`"));
        ++pos_;
        skip_ws();
        const int d = peek_byte();
        if (d == '}') return err(peek_error(std::string(kTrailingComma)));
        if (d < 0) return err(peek_error(std::string(kEofValue)));
        if (d != '"') return err(peek_error(std::string(kKeyMustBeString)));
    }
    ++pos_;
    return true;
}

// Returns nullopt with the '}' left in place. Otherwise it sets `colon_pending_`, so the ':' is
// checked by the next value read or by skip.
ReadResult<std::optional<std::string>> Reader::next_key() {
    auto started = key_start();
    if (!started) return pass_on(started);
    if (!*started) return std::optional<std::string>{};
    std::string key;
    if (auto s = string_body(&key); !s) return pass_on(s);
    colon_pending_ = true;
    return std::optional<std::string>(std::move(key));
}

// As next_key, but the key comes back as a view from string_body_ref, which is given `scratch`.
ReadResult<std::optional<std::string_view>> Reader::next_key_ref(std::string& scratch) {
    auto started = key_start();
    if (!started) return pass_on(started);
    if (!*started) return std::optional<std::string_view>{};
    auto key = string_body_ref(scratch);
    if (!key) return pass_on(key);
    colon_pending_ = true;
    return std::optional<std::string_view>(*key);
}

// A ',' here is always reported as a trailing comma, even when a member follows; end_array instead
// tells the two cases apart.
ReadResult<void> Reader::end_object() {
    skip_ws();
    const int c = peek_byte();
    if (c == '}') {
        ++pos_;
        --depth_;
        return {};
    }
    if (c < 0) return err(peek_error(std::string(kEofObject)));
    if (c == ',') return err(peek_error(std::string(kTrailingComma)));
    return err(peek_error(std::string(kTrailingChars)));
}

// Only whitespace may follow the top-level value. Clearing `colon_pending_` keeps a dangling key
// from ending in a ':' error instead.
ReadResult<void> Reader::finish() {
    colon_pending_ = false;
    skip_ws();
    if (pos_ < in_.size()) return err(peek_error(std::string(kTrailingChars)));
    return {};
}

}  // namespace talmor::json
