// Strict JSON pull reader over UTF-8 bytes.
//
// The reader walks one JSON text front to back and never builds a tree. The caller asks
// for what it expects next (a string, a u64, an array, an object…) and gets the value or an
// `Error` that says what went wrong and where reading stopped: the problem, then its
// position, as in
//
//   "missing field `url` at line 1 column 2"
//   "invalid type: string \"x\", expected u64 at line 1 column 9"
//   "EOF while parsing a value at line 1 column 0"
//   "trailing characters at line 1 column 5"
//
// Positions: lines count from 1; the column counts the bytes of the current line that had
// been read when the error was found (0 before the first byte of a line). An error found by
// looking at the next byte without taking it ("expected value", "trailing characters",
// "EOF while parsing …") counts that byte as read.
//
// Grammar: RFC 8259 with nothing added: white space is space, tab, line feed and carriage
// return; no comments, no trailing commas, no leading zeros, no NaN. Strings must be valid
// UTF-8 after their escapes are decoded, and \u escapes of surrogates must pair up. Nesting
// deeper than `kMaxDepth` containers is an error ("recursion limit exceeded"), and values
// that are skipped are walked without recursion, so no input can exhaust the stack.
//
// Typical use, an object {"files": ["a", "b"]} read by hand:
//
//   json::Reader r(text);
//   if (auto s = r.begin_object("struct Args"); !s) return err(s.error());
//   while (true) {
//       auto key = r.next_key();              // the key; the ':' is taken by the value read
//       if (!key) return err(key.error());
//       if (!*key) break;                     // '}' is next
//       if (**key == "files") { ... r.begin_array("a sequence") / r.next_element() / r.string() ...
//       r.end_array(); } else if (auto s = r.skip(); !s) return err(s.error());
//   }
//   if (auto s = r.end_object(); !s) ...
//   if (auto s = r.finish(); !s) ...        // only white space may follow
//
// Most callers should not do this by hand: base/json_record.h reads declared records,
// vectors, maps and tuples with all of the rules above (`json::read_document<T>(text)`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talmor::json {

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

// A reading error. `message` is the text without its position ("missing field `url`").
// An error made by a caller about a value it has read (a missing field, an invalid length)
// has no position until the reader places it (`Reader::fail_here`, `fail_in_array`,
// `fail_in_object`); every error the reader returns is placed.
struct Error {
    std::string message;
    std::optional<Position> position;

    // "{message} at line {l} column {c}", or the message alone when not placed.
    std::string text() const;
};

template <class T>
using ReadResult = Result<T, Error>;

class Reader {
  public:
    // Opening this many nested arrays/objects is an error: at most kMaxDepth - 1 levels.
    static constexpr std::size_t kMaxDepth = 128;

    explicit Reader(std::string_view input) : in_(input) {}
    // A reader that may write its input: string_in_place decodes a string
    // into the bytes it was read from.
    static Reader writable(std::span<char> input) {
        Reader r(std::string_view(input.data(), input.size()));
        r.writable_ = input.data();
        return r;
    }

    // --- Scalars. Each first takes a pending ':' after `next_key` and white space. ---

    // The first byte of the next value, not taken. EOF → "EOF while parsing a value".
    ReadResult<char> peek_value();
    // Takes a `null` and answers true; answers false (taking nothing) when the next value is
    // something else. Use it for values where null means "absent".
    ReadResult<bool> null();
    // A JSON string, escapes decoded. Anything else: "invalid type: …, expected a string".
    ReadResult<std::string> string();
    // The same string without a copy when it has no escapes: a view into the
    // input; else decoded into `scratch` and a view of it (valid until
    // `scratch` changes).
    ReadResult<std::string_view> string_ref(std::string& scratch);
    // With a writable input: the string decoded in place (its escapes only
    // shorten it) over the bytes it was read from, and a view of it; the
    // view stays valid as long as the input. A reader of a read-only input
    // decodes into `scratch` as string_ref does.
    ReadResult<std::string_view> string_in_place(std::string& scratch);
    bool writable() const { return writable_ != nullptr; }
    // A JSON integer from 0 to 2^64 - 1. A negative integer, however large: "invalid value:
    // integer `-1`, expected u64"; a fraction, -0 or an integer above the range: "invalid
    // type: floating point `…`, expected u64"; anything else: "invalid type: …, expected u64".
    ReadResult<std::uint64_t> u64();
    // true or false; anything else: "invalid type: …, expected a boolean".
    ReadResult<bool> boolean();
    // Reads any one value, checking its grammar, and answers its text as written.
    ReadResult<std::string_view> skip();

    // The "invalid type: {found}, expected {expected}" error for the next value. Scalars
    // (null, booleans, numbers, strings) are taken so that the error is placed after them;
    // for an array or an object nothing is taken. Errors in the value itself win.
    Error invalid_type(std::string_view expected);

    // --- Arrays ---

    // Takes '['. Any other value: invalid_type(expected).
    ReadResult<void> begin_array(std::string_view expected);
    // true when another element follows (read it next); false when ']' is next (not taken).
    ReadResult<bool> next_element();
    // Takes the closing ']'. When more elements follow: "trailing characters"; so a caller
    // that reads a fixed number of elements calls this after the last one.
    ReadResult<void> end_array();

    // --- Objects ---

    // Takes '{'. Any other value: invalid_type(expected).
    ReadResult<void> begin_object(std::string_view expected);
    // The next key (escapes decoded), or nullopt when '}' is next (not taken). The ':' is
    // taken by whatever reads the member's value next.
    ReadResult<std::optional<std::string>> next_key();
    // The same key as a view, as string_ref gives it.
    ReadResult<std::optional<std::string_view>> next_key_ref(std::string& scratch);
    // Takes the closing '}' after `next_key` answered nullopt.
    ReadResult<void> end_object();

    // --- End of input ---

    // Only white space may follow the value read: else "trailing characters".
    ReadResult<void> finish();

    // --- Placing the caller's own errors ---

    // The error placed where reading stopped.
    Error fail_here(std::string message) const;
    // For an error found inside an array or object being read (an invalid length, a missing
    // or duplicate field): takes white space and the container's closing bracket when it is
    // next, leaves the container, and places the error after that.
    Error fail_in_array(std::string message);
    Error fail_in_object(std::string message);

    // Where reading stopped.
    Position position() const { return position_of(pos_); }
    std::size_t offset() const { return pos_; }
    // The bytes of the input not read yet.
    std::size_t remaining() const { return in_.size() - pos_; }

    // --- Letting go of what was read ---

    // Called by release_read with the input bytes read since its last call,
    // which the reader never looks at again (positions of later errors are
    // counted without them). The owner of the input may then drop them.
    void on_release(std::function<void(std::size_t from, std::size_t to)> release) {
        release_ = std::move(release);
    }
    // Hands the bytes read so far to the on_release function, if any.
    void release_read();
    // Bytes read and not handed back yet.
    std::size_t unreleased() const { return pos_ - released_; }

    // --- A text that arrives in parts ---

    // Goes on over `longer`: the same text with more after it (it starts at
    // the same byte as the input so far and is at least as long).
    void extend(std::string_view longer) { in_ = longer; }
    // Where reading stands, to read again from there (a value that broke off
    // at the end of the text so far, read again once more of it is there).
    struct Checkpoint {
        std::size_t pos = 0;
        std::size_t depth = 0;
        bool first = false;
        bool colon_pending = false;
    };
    Checkpoint checkpoint() const { return {pos_, depth_, first_[depth_], colon_pending_}; }
    // Back to `c`, taken on this reader after its last release_read, in the
    // container open then. Not for a reader that decodes in place.
    void rewind(const Checkpoint& c) {
        pos_ = c.pos;
        depth_ = c.depth;
        first_[depth_] = c.first;
        colon_pending_ = c.colon_pending;
    }

  private:
    enum class NumKind { kU64, kI64, kF64 };
    struct Number {
        NumKind kind = NumKind::kU64;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
        std::string_view text;  // as written
        bool integer = false;   // written without a fraction or an exponent
    };

    Position position_of(std::size_t index) const;
    Error error(std::string message) const;       // placed where reading stopped
    Error peek_error(std::string message) const;  // placed counting the next byte as read

    ReadResult<void> before_value();  // pending ':' and white space
    void skip_ws();
    int peek_byte() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
    ReadResult<void> enter();  // depth check for a container about to open
    ReadResult<void> ident(std::string_view rest);
    ReadResult<Number> number();
    // Takes a number's text by the grammar; true when it has a fraction or an
    // exponent.
    ReadResult<bool> number_grammar();
    // The integer that `text` (a number without a fraction or an exponent)
    // writes, as a u64 or, when negative, an i64; nothing when it is outside
    // both ranges or is -0 (it then reads as a float).
    // Inline in the one file that calls it.
    static inline std::optional<Number> integer_number(std::string_view text);
    // The double that `text` writes; a magnitude too large is "number out of
    // range", one too small reads as zero of its sign.
    ReadResult<double> float_value(std::string_view text) const;
    // After the opening '"': reads to the closing quote. `out` null: skip (no UTF-8 check).
    ReadResult<void> string_body(std::string* out);
    // After the opening '"': a view of the string's bytes up to its closing
    // quote when no escape or control byte comes first, or `scratch` decoded.
    ReadResult<std::string_view> string_body_ref(std::string& scratch);
    // Up to the '"' that opens the next key (true), or false when '}' is next.
    ReadResult<bool> key_start();
    // The index of the quote that closes a string whose body starts at `from`
    // (the end of the input when none does), found without decoding it.
    std::size_t string_end(std::size_t from) const;
    ReadResult<std::uint16_t> hex4();
    ReadResult<void> skip_any();
    // The steps of skip_any's loop, inline in the one file that calls them.
    inline ReadResult<bool> skip_scalar_or_open(std::string& stack);
    inline ReadResult<bool> skip_to_next_item(std::string& stack, bool after_value);
    inline ReadResult<void> skip_member_key();

    template <class Out>
    ReadResult<void> decode_string(Out* out);
    template <class Out>
    ReadResult<void> decode_unicode_escape(Out* out);
    // Remembers the position of `index` (at or after the last one remembered)
    // so that later positions are counted from there, not from the start.
    void mark(std::size_t index);

    std::string_view in_;
    char* writable_ = nullptr;  // the input, when it may be written
    std::size_t pos_ = 0;
    // Positions at or after mark_index_ are counted from mark_ on: the bytes
    // before it may have been decoded in place or dropped.
    std::size_t mark_index_ = 0;
    Position mark_{};
    std::size_t released_ = 0;  // bytes handed to release_
    std::function<void(std::size_t, std::size_t)> release_;
    std::size_t depth_ = 0;
    std::array<bool, kMaxDepth + 1> first_{};  // per open container: nothing read yet
    bool colon_pending_ = false;
};

// A double as the error texts show it, as in "floating point `1.0`": the shortest
// decimal text that reads back to the same value, written without an exponent, with
// ".0" added when it has no decimal point.
std::string float_text(double value);

}  // namespace talmor::json
