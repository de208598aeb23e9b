/*
 * Builds compact JSON text by appending to one string. Every value writer and key() first calls
 * before_value, which checks a stack of per-container "nothing written yet" flags and a
 * pending-key flag to decide whether a comma goes in; begin_* pushes a flag and end_* pops it, so
 * calls must nest properly. For example begin_object, key("a"), number(1), key("b"), begin_array,
 * number(2), number(3), end_array, end_object yields {"a":1,"b":[2,3]}.
 */
#include "base/json_writer.h"

#include <cassert>
#include <charconv>

#include "base/hex.h"

namespace talmor::json {

void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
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
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out.push_back(hex_digit(u >> 4));
                    out.push_back(hex_digit(u));
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

std::string quote(std::string_view s) {
    std::string out;
    // Room for the two quotes only; escapes may still make the string grow.
    out.reserve(s.size() + 2);
    append_string(out, s);
    return out;
}

void Writer::before_value() {
    // A value right after a key follows its colon, so it adds no comma and leaves the container's
    // first flag as the key set it.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_.push_back(',');
        first_.back() = false;
    }
}

Writer& Writer::begin_object() {
    before_value();
    out_.push_back('{');
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_object() {
    assert(!first_.empty() && !after_key_);
    first_.pop_back();
    out_.push_back('}');
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_array() {
    assert(!first_.empty() && !after_key_);
    first_.pop_back();
    out_.push_back(']');
    return *this;
}

Writer& Writer::key(std::string_view k) {
    before_value();
    append_string(out_, k);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view s) {
    before_value();
    append_string(out_, s);
    return *this;
}

Writer& Writer::string_or_null(const std::optional<std::string>& s) {
    return s ? string(*s) : null();
}

Writer& Writer::number(std::uint64_t n) {
    before_value();
    // Holds any 64-bit value: at most 20 digits, or 19 plus a minus sign, so to_chars cannot run
    // out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
    return *this;
}

Writer& Writer::number(std::int64_t n) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
    return *this;
}

Writer& Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::raw(std::string_view json_text) {
    before_value();
    out_ += json_text;
    return *this;
}

}  // namespace talmor::json
