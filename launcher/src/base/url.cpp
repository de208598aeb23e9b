// The basic URL parser's state machine and the URL serialiser.
#include "base/url.h"

#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/url_internal.h"
#include "base/utf8.h"

namespace talmor::url {
namespace {

using detail::append_encoded;
using detail::EncodeSet;
using detail::is_special_scheme;

// The URL record while it is being parsed: the path is a list of segments, or a single
// opaque string.
struct Record {
    // The record's host is null when the URL has none and "" for an empty host (file URLs set it
    // so); port stays null both when absent and when it equals the scheme's default port.
    // has_opaque_path picks which of path or opaque_path holds the path.
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::vector<std::string> path;
    std::string opaque_path;
    bool has_opaque_path = false;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Each state is handled by one case of Parser::step. run() advances p_ after every step, so a
// state that decrements p_ hands the same byte to the next state.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Both "c:" and "C|" match; the normalized form below accepts only ':'.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// "c:/x", "c:?q" and "c:" match; "c:x" and "cd:" do not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The percent-encoded dot is compared case-insensitively, so "%2E" counts too.
bool is_single_dot(std::string_view s) {
    return s == "." || ascii_iequals(s, "%2e");
}

// Any mix of a literal dot and "%2e" in either case makes two dots, e.g. ".%2E".
bool is_double_dot(std::string_view s) {
    return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
           ascii_iequals(s, "%2e%2e");
}

// A file URL whose only segment is a normalized drive letter such as "C:" keeps it, so ".." cannot
// climb above the drive. An empty path stays empty.
void shorten_path(Record& url) {
    if (url.scheme == "file" && url.path.size() == 1 &&
        is_normalized_windows_drive_letter(url.path[0])) {
        return;
    }
    if (!url.path.empty()) url.path.pop_back();
}

// Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
std::string preprocess(std::string_view raw) {
    const std::string input = to_valid_utf8(raw);
    std::size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out.push_back(input[i]);
    }
    return out;
}

// The serialized path "/a/b" splits into {"a","b"}: start = 1 skips the leading slash. "/" gives
// one empty segment and "/a/" gives {"a",""}; an empty path gives no segments.
Record record_from(const Url& url) {
    Record r;
    r.scheme = url.scheme;
    r.username = url.username;
    r.password = url.password;
    r.host = url.host;
    r.port = url.port;
    r.query = url.query;
    r.fragment = url.fragment;
    if (url.has_opaque_path()) {
        r.has_opaque_path = true;
        r.opaque_path = url.path;
    } else if (!url.path.empty()) {
        std::size_t start = 1;
        for (;;) {
            const std::size_t slash = url.path.find('/', start);
            r.path.push_back(url.path.substr(start, slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
    }
    return r;
}

// The inverse of record_from: each segment gets a leading '/', so {"a",""} serializes as "/a/" and
// an empty list as "".
Url url_from(Record&& r) {
    Url url;
    url.scheme = std::move(r.scheme);
    url.username = std::move(r.username);
    url.password = std::move(r.password);
    url.host = std::move(r.host);
    url.port = r.port;
    if (r.has_opaque_path) {
        url.path = std::move(r.opaque_path);
    } else {
        for (const std::string& segment : r.path) {
            url.path.push_back('/');
            url.path += segment;
        }
    }
    url.query = std::move(r.query);
    url.fragment = std::move(r.fragment);
    return url;
}

// Drives the state machine over the preprocessed input one byte at a time. It builds url_ and
// reads the base only as a Record copy.
class Parser {
  public:
    Parser(std::string input, const Url* base)
        : in_(std::move(input)),
          base_(base ? std::optional<Record>(record_from(*base)) : std::nullopt) {}

    std::optional<Record> run();

  private:
    // Any index outside the input, -1 included, reads as kEof. This lets lookahead at p_ + 1 and
    // the restart at p_ = -1 go unchecked.
    int at(std::ptrdiff_t i) const {
        return i >= 0 && static_cast<std::size_t>(i) < in_.size()
                   ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)])
                   : kEof;
    }
    // Called with p_ at most the input's size; at the end it yields an empty view.
    std::string_view rest_from(std::ptrdiff_t i) const {
        return std::string_view(in_).substr(static_cast<std::size_t>(i));
    }
    bool special() const { return is_special_scheme(url_.scheme); }
    // A backslash counts as a slash only for special schemes.
    bool slash_like(int c) const { return c == '/' || (special() && c == '\\'); }

    // Each step handles the code point at p_; false means failure.
    bool step(int c);
    bool authority(int c);
    bool host(int c);
    bool port(int c);
    bool file(int c);
    bool file_host(int c);
    void path(int c);
    void opaque_path(int c);
    void query(int c);

    // Lies outside 0..255, so it never collides with an input byte.
    static constexpr int kEof = -1;
    std::string in_;
    std::optional<Record> base_;
    Record url_;
    State state_ = State::SchemeStart;
    std::ptrdiff_t p_ = 0;
    // Shared by the scheme, authority, host, port, file-host, path and query states. Each state
    // clears it when it hands off, except where a drive letter is passed on to the path.
    std::string buffer_;
    // A second '@' makes the earlier one part of the userinfo; the first ':' in the userinfo
    // separates the username from the password; a ':' inside "[…]" does not start the port.
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

// The step at p_ == size sees kEof, so every state gets to finish. The loop ends only if p_ is
// still at or past the end after that step; a state that steps back runs again on the same input.
// Any failed step fails the whole parse.
std::optional<Record> Parser::run() {
    for (;; ++p_) {
        const int c = at(p_);
        if (!step(c)) return std::nullopt;
        if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
    }
    return std::move(url_);
}

// Within step, --p_ re-feeds the current byte to the new state, ++p_ consumes the next byte as
// well, and p_ = -1 restarts from the first byte.
bool Parser::step(int c) {
    switch (state_) {
        case State::SchemeStart:
            if (is_ascii_alpha(c)) {
                buffer_.push_back(ascii_lower(static_cast<char>(c)));
                state_ = State::Scheme;
            } else {
                state_ = State::NoScheme;
                --p_;
            }
            return true;
        case State::Scheme:
            if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer_.push_back(ascii_lower(static_cast<char>(c)));
            } else if (c == ':') {
                url_.scheme = std::move(buffer_);
                buffer_.clear();
                // "file:" has its own states. A special scheme equal to the base's may still be
                // relative, e.g. "http:x". Other special schemes expect an authority. "x:/…" tests
                // for a second slash, and anything else, e.g. "mailto:a", gets an opaque path.
                if (url_.scheme == "file") {
                    state_ = State::File;
                } else if (special() && base_ && base_->scheme == url_.scheme) {
                    state_ = State::SpecialRelativeOrAuthority;
                } else if (special()) {
                    state_ = State::SpecialAuthoritySlashes;
                } else if (at(p_ + 1) == '/') {
                    state_ = State::PathOrAuthority;
                    ++p_;
                } else {
                    url_.has_opaque_path = true;
                    state_ = State::OpaquePath;
                }
            } else {
                // Not a scheme, e.g. "foo" (ends at kEof) or "a b". The whole input is reparsed
                // from its start as schemeless.
                buffer_.clear();
                state_ = State::NoScheme;
                p_ = -1;
            }
            return true;
        case State::NoScheme:
            // "#x" against the base "mailto:a" gives that URL with the fragment "x", keeping the
            // base's query. Any other input against an opaque base fails, and so does schemeless
            // input with no base.
            if (!base_ || (base_->has_opaque_path && c != '#')) return false;
            if (base_->has_opaque_path) {
                url_.scheme = base_->scheme;
                url_.has_opaque_path = true;
                url_.opaque_path = base_->opaque_path;
                url_.query = base_->query;
                url_.fragment = "";
                state_ = State::Fragment;
            } else {
                state_ = base_->scheme == "file" ? State::File : State::Relative;
                --p_;
            }
            return true;
        case State::SpecialRelativeOrAuthority:
            // "//" skips both slashes straight to the authority; anything else is relative.
            if (c == '/' && at(p_ + 1) == '/') {
                state_ = State::SpecialAuthorityIgnoreSlashes;
                ++p_;
            } else {
                state_ = State::Relative;
                --p_;
            }
            return true;
        case State::PathOrAuthority:
            if (c == '/') {
                state_ = State::Authority;
            } else {
                state_ = State::Path;
                --p_;
            }
            return true;
        case State::Relative:
            // The scheme is copied before the slash test, so "//h/x" and "/x" keep the base's
            // scheme.
            url_.scheme = base_->scheme;
            if (slash_like(c)) {
                state_ = State::RelativeSlash;
                return true;
            }
            url_.username = base_->username;
            url_.password = base_->password;
            url_.host = base_->host;
            url_.port = base_->port;
            url_.path = base_->path;
            url_.query = base_->query;
            if (c == '?') {
                url_.query = "";
                state_ = State::Query;
            } else if (c == '#') {
                url_.fragment = "";
                state_ = State::Fragment;
            } else if (c != kEof) {
                url_.query.reset();
                shorten_path(url_);
                state_ = State::Path;
                --p_;
            }
            return true;
        case State::RelativeSlash:
            // "/x" keeps the base's authority but not its path; "//h" reads a new authority.
            if (special() && (c == '/' || c == '\\')) {
                state_ = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state_ = State::Authority;
            } else {
                url_.username = base_->username;
                url_.password = base_->password;
                url_.host = base_->host;
                url_.port = base_->port;
                state_ = State::Path;
                --p_;
            }
            return true;
        case State::SpecialAuthoritySlashes:
            // Missing slashes are tolerated, so "http:h" still reaches the authority.
            state_ = State::SpecialAuthorityIgnoreSlashes;
            if (c == '/' && at(p_ + 1) == '/') {
                ++p_;
            } else {
                --p_;
            }
            return true;
        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state_ = State::Authority;
                --p_;
            }
            return true;
        case State::Authority:
            return authority(c);
        case State::Host:
            return host(c);
        case State::Port:
            return port(c);
        case State::File:
            return file(c);
        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state_ = State::FileHost;
                return true;
            }
            // A relative file path without a drive letter of its own inherits the host and the
            // drive of a file base.
            if (base_ && base_->scheme == "file") {
                url_.host = base_->host;
                if (!starts_with_windows_drive_letter(rest_from(p_)) && !base_->path.empty() &&
                    is_normalized_windows_drive_letter(base_->path[0])) {
                    url_.path.push_back(base_->path[0]);
                }
            }
            state_ = State::Path;
            --p_;
            return true;
        case State::FileHost:
            return file_host(c);
        case State::PathStart:
            if (special()) {
                state_ = State::Path;
                if (c != '/' && c != '\\') --p_;
            } else if (c == '?') {
                url_.query = "";
                state_ = State::Query;
            } else if (c == '#') {
                url_.fragment = "";
                state_ = State::Fragment;
            } else if (c != kEof) {
                state_ = State::Path;
                if (c != '/') --p_;
            }
            return true;
        case State::Path:
            path(c);
            return true;
        case State::OpaquePath:
            opaque_path(c);
            return true;
        case State::Query:
            query(c);
            return true;
        case State::Fragment:
            // Fragment bytes are encoded one at a time as they arrive.
            if (c != kEof) {
                append_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
            }
            return true;
    }
    // Reached only if state_ matches no case above.
    return false;
}

// Bytes are buffered until an '@' or the authority's end. Each '@' moves the buffer into the
// userinfo, and a later '@' prepends "%40" to it first. For "a:b@h" the username becomes "a" and
// the password "b".
bool Parser::authority(int c) {
    if (c == '@') {
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (const char b : buffer_) {
            if (b == ':' && !password_token_seen_) {
                password_token_seen_ = true;
                continue;
            }
            append_encoded(password_token_seen_ ? url_.password : url_.username,
                           static_cast<unsigned char>(b), EncodeSet::Userinfo);
        }
        buffer_.clear();
    } else if (c == kEof || slash_like(c) || c == '?' || c == '#') {
        if (at_sign_seen_ && buffer_.empty()) return false;
        p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::Host;
    } else {
        buffer_.push_back(static_cast<char>(c));
    }
    return true;
}

bool Parser::host(int c) {
    if (c == ':' && !inside_brackets_) {
        if (buffer_.empty()) return false;
        url_.host = detail::parse_host(buffer_, special());
        if (!url_.host) return false;
        buffer_.clear();
        state_ = State::Port;
    } else if (c == kEof || slash_like(c) || c == '?' || c == '#') {
        // Steps back so that PathStart sees the terminator. Only special schemes reject an empty
        // host.
        --p_;
        if (special() && buffer_.empty()) return false;
        url_.host = detail::parse_host(buffer_, special());
        if (!url_.host) return false;
        buffer_.clear();
        state_ = State::PathStart;
    } else {
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_.push_back(static_cast<char>(c));
    }
    return true;
}

bool Parser::port(int c) {
    if (is_ascii_digit(c)) {
        buffer_.push_back(static_cast<char>(c));
        return true;
    }
    // Any byte that is neither a digit nor a terminator fails, e.g. "h:8a".
    if (c != kEof && !slash_like(c) && c != '?' && c != '#') return false;
    if (!buffer_.empty()) {
        std::uint32_t value = 0;
        for (const char d : buffer_) {
            value = value * 10 + static_cast<std::uint32_t>(d - '0');
            // Checked after every digit, so "65536" and very long digit runs fail without
            // overflowing value.
            if (value > 65535) return false;
        }
        const auto port = static_cast<std::uint16_t>(value);
        if (default_port(url_.scheme) == port) {
            url_.port.reset();
        } else {
            url_.port = port;
        }
        buffer_.clear();
    }
    state_ = State::PathStart;
    --p_;
    return true;
}

bool Parser::file(int c) {
    // Scheme and empty host are set first; a file base may overwrite the host below.
    url_.scheme = "file";
    url_.host = "";
    if (c == '/' || c == '\\') {
        state_ = State::FileSlash;
        return true;
    }
    if (base_ && base_->scheme == "file") {
        url_.host = base_->host;
        url_.path = base_->path;
        url_.query = base_->query;
        if (c == '?') {
            url_.query = "";
            state_ = State::Query;
        } else if (c == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
        } else if (c != kEof) {
            url_.query.reset();
            // A relative path starting with a drive letter, e.g. "C:/x", discards the base's whole
            // path rather than only its last segment.
            if (!starts_with_windows_drive_letter(rest_from(p_))) {
                shorten_path(url_);
            } else {
                url_.path.clear();
            }
            state_ = State::Path;
            --p_;
        }
        return true;
    }
    state_ = State::Path;
    --p_;
    return true;
}

bool Parser::file_host(int c) {
    if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
        buffer_.push_back(static_cast<char>(c));
        return true;
    }
    --p_;
    if (is_windows_drive_letter(buffer_)) {
        // The buffer is kept: the path state takes it as the first segment.
        state_ = State::Path;
    } else if (buffer_.empty()) {
        url_.host = "";
        state_ = State::PathStart;
    } else {
        url_.host = detail::parse_host(buffer_, true);
        if (!url_.host) return false;
        // "localhost" is stored as the empty host.
        if (*url_.host == "localhost") url_.host = "";
        buffer_.clear();
        state_ = State::PathStart;
    }
    return true;
}

void Parser::path(int c) {
    if (c == kEof || slash_like(c) || c == '?' || c == '#') {
        const bool slash = slash_like(c);
        // ".." removes the last segment. At a segment's end without a slash it also leaves an
        // empty one, so "/a/b/.." gives "/a/".
        if (is_double_dot(buffer_)) {
            shorten_path(url_);
            if (!slash) url_.path.emplace_back();
        } else if (is_single_dot(buffer_) && !slash) {
            url_.path.emplace_back();
        } else if (!is_single_dot(buffer_)) {
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
                // Only the first segment of a file path is normalized: "c|" becomes "c:".
                buffer_[1] = ':';
            }
            url_.path.push_back(buffer_);
        }
        buffer_.clear();
        if (c == '?') {
            url_.query = "";
            state_ = State::Query;
        } else if (c == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
        }
        return;
    }
    append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::Path);
}

void Parser::opaque_path(int c) {
    if (c == '?') {
        url_.query = "";
        state_ = State::Query;
    } else if (c == '#') {
        url_.fragment = "";
        state_ = State::Fragment;
    } else if (c == ' ') {
        const int next = at(p_ + 1);
        // A space directly before '?' or '#' becomes "%20"; other spaces stay literal. "a ?x"
        // gives "a%20".
        url_.opaque_path += (next == '?' || next == '#') ? "%20" : " ";
    } else if (c != kEof) {
        append_encoded(url_.opaque_path, static_cast<unsigned char>(c), EncodeSet::C0Control);
    }
}

void Parser::query(int c) {
    // Query bytes are buffered raw and encoded in one pass once '#' or the end is reached. Special
    // schemes use their own encode set.
    if (c != kEof && c != '#') {
        buffer_.push_back(static_cast<char>(c));
        return;
    }
    const EncodeSet set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
    for (const char b : buffer_) append_encoded(*url_.query, static_cast<unsigned char>(b), set);
    buffer_.clear();
    if (c == '#') {
        url_.fragment = "";
        state_ = State::Fragment;
    }
}

}  // namespace

std::optional<Url> parse(std::string_view input) {
    return parse(input, nullptr);
}

// base may be null, which only schemeless input cares about. Preprocessing comes first, so the
// parser never sees tabs, newlines or edge controls.
std::optional<Url> parse(std::string_view input, const Url* base) {
    Parser parser(preprocess(input), base);
    auto record = parser.run();
    if (!record) return std::nullopt;
    return url_from(std::move(*record));
}

}  // namespace talmor::url
