// JSON text writer. Builds compact JSON (no white space) into a string, with
// keys written in the order the caller gives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talmor::json {

// Appends `s` as a JSON string literal: '"' and '\' escaped, \b \f \n \r \t,
// other bytes below 0x20 as \u00xx (lower-case hex), every other byte as is.
void append_string(std::string& out, std::string_view s);

// The JSON string literal of `s`.
std::string quote(std::string_view s);

class Writer {
  public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);

    Writer& string(std::string_view s);
    // The text as a string, or null when there is none.
    Writer& string_or_null(const std::optional<std::string>& s);
    Writer& number(std::uint64_t n);
    Writer& number(std::int64_t n);
    Writer& number(int n) { return number(static_cast<std::int64_t>(n)); }
    Writer& number(unsigned n) { return number(static_cast<std::uint64_t>(n)); }
    Writer& boolean(bool b);
    Writer& null();
    // A value that is already JSON text, inserted unchanged.
    Writer& raw(std::string_view json_text);

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void before_value();

    std::string out_;
    std::vector<bool> first_;  // one per open container: nothing written yet
    bool after_key_ = false;
};

}  // namespace talmor::json
