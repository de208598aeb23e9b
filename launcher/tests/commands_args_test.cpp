/*
 * Checks read_string_list_arg, which takes one list of strings out of a command's JSON argument
 * text, against the lists it returns and the exact error texts it gives. Every case uses command
 * apply_updates and key files. Each failure text is one fixed prefix naming the key and the
 * command, followed by the reason.
 */
#include "app/commands_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talmor {
namespace {

using Strings = std::vector<std::string>;

TEST(StringListArg, Reads) {
    struct Case {
        const char* args;
        Strings files;
    } cases[] = {
        {R"({"files":[]})", {}},
        {R"({"files":["a","data/b.dat"]})", {"a", "data/b.dat"}},
        {R"( { "x" : {"files":1}, "files" : [ "\u00e9" ] , "y":null } )", {"\xc3\xa9"}},
        {R"({"files":1,"files":["later"]})", {"later"}},
    };
    for (const auto& c : cases) {
        auto r = read_string_list_arg(c.args, "apply_updates", "files");
        ASSERT_TRUE(r.ok()) << c.args << ": " << r.error();
        EXPECT_EQ(*r, c.files) << c.args;
    }
}

TEST(StringListArg, FailureTexts) {
    const std::string prefix = "invalid args `files` for command `apply_updates`: ";
    const std::string missing = prefix + "command apply_updates missing required key files";
    const std::string bytes = prefix +
                              "command apply_updates expected a value for key files but the IPC "
                              "call used a bytes payload";
    // There are three kinds of failure. A top level that is not an object, or lacks the exact key
    // (case matters), gives the missing text. Text that does not parse as one JSON value gives the
    // bytes text. A key of the wrong type names the type found and the one expected, and for a
    // duplicate that is the later value.
    struct Case {
        const char* args;
        std::string text;
    } cases[] = {
        {"{}", missing},
        {R"({"file":["a"]})", missing},
        {R"({"Files":["a"]})", missing},
        {"[]", missing},
        {"null", missing},
        {"\"files\"", missing},
        {"", bytes},
        {"not json", bytes},
        {R"({"files":["a"]} x)", bytes},
        {R"({"files":["a")", bytes},
        {"\xff", bytes},
        {R"({"files":"a"})", prefix + "invalid type: string \"a\", expected a sequence"},
        {R"({"files":null})", prefix + "invalid type: null, expected a sequence"},
        {R"({"files":{"a":1}})", prefix + "invalid type: map, expected a sequence"},
        {R"({"files":["a",1]})", prefix + "invalid type: integer `1`, expected a string"},
        {R"({"files":[["a"]]})", prefix + "invalid type: sequence, expected a string"},
        {R"({"files":["a"],"files":true})",
         prefix + "invalid type: boolean `true`, expected a sequence"},
    };
    for (const auto& c : cases) {
        auto r = read_string_list_arg(c.args, "apply_updates", "files");
        ASSERT_FALSE(r.ok()) << c.args;
        EXPECT_EQ(r.error(), c.text) << c.args;
    }
}

}  // namespace
}  // namespace talmor
