// Percent-encoding sets and UTF-8 helpers of the URL parser.
#include "base/url_internal.h"

#include "base/hex.h"
#include "base/utf8.h"

namespace talmor::url::detail {
namespace {

// Besides the C0 controls this takes DEL and every byte from 0x80 up, so each byte of a multi-byte
// UTF-8 sequence falls in every set built on this one.
bool in_c0_control(unsigned char c) {
    return c < 0x20 || c > 0x7e;
}

bool in_fragment(unsigned char c) {
    return in_c0_control(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

bool in_query(unsigned char c) {
    return in_c0_control(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

bool in_path(unsigned char c) {
    return in_query(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}

bool in_userinfo(unsigned char c) {
    // The range '[' to '^' covers '[', '\\', ']' and '^'.
    return in_path(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) {
    switch (set) {
        case EncodeSet::C0Control:
            return in_c0_control(c);
        case EncodeSet::Fragment:
            return in_fragment(c);
        case EncodeSet::Query:
            return in_query(c);
        case EncodeSet::SpecialQuery:
            // Special schemes also encode the apostrophe in the query; otherwise this matches
            // Query.
            return in_query(c) || c == '\'';
        case EncodeSet::Path:
            return in_path(c);
        case EncodeSet::Userinfo:
            return in_userinfo(c);
    }
    // Reached only for a value that names no enumerator, and then the byte is encoded.
    return true;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    if (!in_encode_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    append_percent_encoded(out, c);
}

}  // namespace talmor::url::detail
