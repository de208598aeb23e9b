#include "app/commands_args.h"

#include <optional>

#include "base/json_reader.h"

namespace talmor {

namespace {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view why) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += why;
    return text;
}

// The raw text of the last member `key` of the top-level object, or nullopt when
// the object has none. Fails (with no text) when `args_json` is not one whole
// JSON value; a value that is not an object has no members.
Result<std::optional<std::string_view>, std::monostate> find_member(std::string_view args_json,
                                                                    std::string_view key) {
    json::Reader r(args_json);
    auto first = r.peek_value();
    if (!first) return err(std::monostate{});
    if (*first != '{') {
        if (!r.skip() || !r.finish()) return err(std::monostate{});
        return std::optional<std::string_view>();
    }
    std::optional<std::string_view> found;
    if (!r.begin_object("a map")) return err(std::monostate{});
    for (;;) {
        auto k = r.next_key();
        if (!k) return err(std::monostate{});
        if (!*k) break;
        auto value = r.skip();
        if (!value) return err(std::monostate{});
        if (**k == key) found = *value;
    }
    if (!r.end_object() || !r.finish()) return err(std::monostate{});
    return found;
}

// A JSON array of strings; the error side is the reader's message, without a
// position (the value has already been taken out of the arguments).
Result<std::vector<std::string>, std::string> read_string_list(std::string_view value) {
    json::Reader r(value);
    std::vector<std::string> out;
    if (auto s = r.begin_array("a sequence"); !s) return err(s.error().message);
    for (;;) {
        auto more = r.next_element();
        if (!more) return err(more.error().message);
        if (!*more) break;
        auto s = r.string();
        if (!s) return err(s.error().message);
        out.push_back(std::move(*s));
    }
    if (auto s = r.end_array(); !s) return err(s.error().message);
    return out;
}

}  // namespace

Result<std::vector<std::string>, std::string> read_string_list_arg(std::string_view args_json,
                                                                   std::string_view command,
                                                                   std::string_view key) {
    auto member = find_member(args_json, key);
    if (!member) {
        return err(invalid_args(command, key,
                                "command " + std::string(command) + " expected a value for key " +
                                    std::string(key) + " but the IPC call used a bytes payload"));
    }
    if (!*member) {
        return err(invalid_args(
            command, key,
            "command " + std::string(command) + " missing required key " + std::string(key)));
    }
    auto list = read_string_list(**member);
    if (!list) return err(invalid_args(command, key, list.error()));
    return std::move(*list);
}

}  // namespace talmor
