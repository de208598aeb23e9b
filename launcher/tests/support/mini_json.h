// A minimal JSON reader for test data files. Test-only: the launcher's own JSON reader
// lives in the base layer; this one exists so that tests can read fixtures on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talmor::testing::mini_json {

struct Member;

struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string string;  // UTF-8; lone surrogate escapes become U+FFFD
    std::vector<Value> array;
    std::vector<Member> object;

    bool is_null() const { return kind == Kind::Null; }
    bool is_string() const { return kind == Kind::String; }
    // The member `key` of an object, or nullptr.
    const Value* find(std::string_view key) const;
};

struct Member {
    std::string key;
    Value value;
};

// Parses a whole JSON text; std::nullopt on any syntax error.
std::optional<Value> parse(std::string_view text);

}  // namespace talmor::testing::mini_json
