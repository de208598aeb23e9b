// The page side of the bridge and the protocol both sides speak. The two
// global page scripts, the shell's page interface (window.__SHELL__ with
// commands, events and windows) and the link-opener's module, run at document
// start in the top-level document only, before the page's own script; the
// native side (bridge.cpp) reads their calls and answers them. Everything the
// two sides must agree on is defined here once and spliced into the scripts.
#pragma once

#include <string_view>

namespace talmor::shell {

// The message handler every call goes through:
// window.webkit.messageHandlers.<kChannel>.postMessage(call).
inline constexpr std::string_view kChannel = "talmor";

// A call is an object of five strings.
inline constexpr std::string_view kCallKey = "key";          // the run's invoke key
inline constexpr std::string_view kCallKind = "kind";        // kKindCommand or kKindOp
inline constexpr std::string_view kCallName = "name";        // a command, or "group:operation"
inline constexpr std::string_view kCallArgs = "args";        // the arguments as JSON text
inline constexpr std::string_view kCallOrigin = "origin";    // the page's location.origin
inline constexpr std::string_view kKindCommand = "command";  // a launcher command (the router)
inline constexpr std::string_view kKindOp = "op";            // one of the shell's own operations

// The answer of a call that carries the invoke key comes back as the reply
// channel's error message, one text: the key, then kValueTag and the value's
// JSON, or kErrorTag and the error text as a JSON string (whole, NUL bytes
// included). A call without the key gets its refusal as the plain text.
inline constexpr std::string_view kValueTag = "v";
inline constexpr std::string_view kErrorTag = "e";
// The error of a command whose answer is not JSON, on either side.
inline constexpr std::string_view kNotJson = "the command's answer is not valid JSON";

// The page function that events are delivered through: (name, payload JSON).
inline constexpr std::string_view kEventFunction = "__SHELL_EVENT__";

// Where the shell's page interface takes the run's invoke key: the native side
// puts the key there, as a JSON string literal, before it adds the script.
inline constexpr std::string_view kInvokeKeyPlaceholder = "\"__TALMOR_INVOKE_KEY__\"";

// The shell's page interface, holding kInvokeKeyPlaceholder once.
std::string_view shell_interface_script();

// The link-opener's module; it adds `opener` to the shell's page interface.
std::string_view opener_interface_script();

}  // namespace talmor::shell
