// Reading a command's named arguments from the JSON object of a command call,
// with the window shell's failure texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talmor {

// Reads the argument `key` of command `command` as a list of strings from
// `args_json`. Fails with "invalid args `{key}` for command `{command}`: {why}",
// where {why} is "command {command} missing required key {key}" when the key is
// absent (or the arguments are no object), "command {command} expected a value
// for key {key} but the IPC call used a bytes payload" when the arguments are
// not JSON at all, or the JSON reader's description of a value of the wrong
// type. When the key occurs twice, the later value counts.
Result<std::vector<std::string>, std::string> read_string_list_arg(std::string_view args_json,
                                                                   std::string_view command,
                                                                   std::string_view key);

}  // namespace talmor
