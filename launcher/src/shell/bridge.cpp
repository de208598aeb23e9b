// The page bridge, native side: the message channel every call of
// window.__SHELL__ goes through, its admission checks, and the delivery of
// answers and events. The page side and the protocol are in bridge_script.*.
#include "shell/bridge.h"

#include <algorithm>
#include <atomic>

#include "app/startup.h"
#include "base/ascii.h"
#include "base/fatal.h"
#include "base/json_writer.h"
#include "shell/app_state.h"
#include "shell/bridge_script.h"
#include "shell/gptr.h"
#include "shell/main_loop.h"
#include "shell/operations.h"

namespace talmor::shell {
namespace {

// A string property as all of its UTF-8 bytes: a U+0000 inside is kept, so
// what is checked and compared is what the page sent.
std::string string_property(JSCValue* object, std::string_view name) {
    if (object == nullptr || !jsc_value_is_object(object)) return {};
    const auto value = adopt(jsc_value_object_get_property(object, std::string(name).c_str()));
    std::string out;
    if (value != nullptr && jsc_value_is_string(value.get())) {
        if (const auto bytes = adopt(jsc_value_to_string_as_bytes(value.get()))) {
            gsize size = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
            if (data != nullptr) out.assign(data, size);
        }
    }
    return out;
}

// A JSON text as a script value, or null when it is not JSON. JSC reads a C
// string, so a text holding a NUL byte (never valid JSON) is refused whole
// rather than read up to the NUL.
GPtr<JSCValue> value_from_json(JSCContext* jsc, const std::string& json) {
    if (json.find('\0') != std::string::npos) return nullptr;
    auto value = adopt(jsc_value_new_from_json(jsc, json.c_str()));
    if (jsc_context_get_exception(jsc) != nullptr) {
        jsc_context_clear_exception(jsc);
        return nullptr;
    }
    return value;
}

// Text as it may cross to the page: the reply channel takes UTF-8 only (a text
// that is not would arrive as no error at all), so bytes that are not UTF-8
// become U+FFFD. A NUL byte is kept (the outcome's JSON escapes it).
std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (;;) {
        const auto nul = text.find('\0');
        const std::string_view part = text.substr(0, nul);
        if (g_utf8_validate(part.data(), static_cast<gssize>(part.size()), nullptr)) {
            out += part;
        } else {
            out += adopt(g_utf8_make_valid(part.data(), static_cast<gssize>(part.size()))).get();
        }
        if (nul == std::string_view::npos) return out;
        out += '\0';
        text.remove_prefix(nul + 1);
    }
}

// The answer of a call that carries the invoke key, as one text: the key, then
// kValueTag and the value's JSON, or kErrorTag and the error text as a JSON
// string (so a NUL byte in it arrives whole). The bridge script reads it from
// the reply channel's error message: a text needs no script value on this
// side, and a script value built here for an answer that comes late would keep
// a script engine alive beside the one WebKit makes for the next message (two
// engines on the main thread; tearing one down crashed the launcher in the
// engine's string table).
std::string keyed_outcome(const std::string& key, const CommandAnswer& answer) {
    std::string out = key;
    if (answer.ok()) {
        const std::string& value = answer.value();
        if (value.find('\0') == std::string::npos &&
            g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
            out += kValueTag;
            out += value;
            return out;
        }
    }
    out += kErrorTag;
    json::append_string(out, valid_utf8(answer.ok() ? kNotJson : answer.error()));
    return out;
}

// Makes sure a command call is answered once: a call dropped by the handler
// without an answer is rejected instead of leaving the page waiting.
struct AnswerGuard {
    std::shared_ptr<Core> core;
    std::uint64_t id = 0;
    std::atomic<bool> answered{false};

    void send(CommandAnswer answer) {
        if (answered.exchange(true)) return;
        post_to_main([core = core, id = id, answer = std::move(answer)] {
            if (core->state != nullptr) finish_reply(*core->state, id, answer);
        });
    }
    ~AnswerGuard() {
        if (!answered.load()) send(err(std::string("the command ended without an answer")));
    }
};

// One call as the page sent it: the five strings of its message.
struct PageCall {
    std::string kind, name, args, key, origin;
};

PageCall read_call(JSCValue* message) {
    return PageCall{string_property(message, kCallKind), string_property(message, kCallName),
                    string_property(message, kCallArgs), string_property(message, kCallKey),
                    string_property(message, kCallOrigin)};
}

// One of the shell's own operations, answered at once on the main thread.
void run_op(WindowSlot& slot, std::uint64_t id, JSCContext* jsc, const PageCall& call) {
    OpArgs op_args;
    if (!call.args.empty()) {
        auto parsed = value_from_json(jsc, call.args);
        op_args.get = [parsed = parsed.get()](const char* field) {
            return string_property(parsed, field);
        };
        op_args.keep = std::shared_ptr<void>(std::move(parsed));
    }
    finish_reply(*slot.app, id, run_operation(slot, call.name, op_args));
}

// A launcher command, handed to the command handler; it answers from any
// thread, later.
void run_command(App::State& state, std::uint64_t id, const PageCall& call) {
    if (!state.builder.command_handler) {
        finish_reply(state, id, err("Command " + call.name + " not found"));
        return;
    }
    auto guard = std::make_shared<AnswerGuard>();
    guard->core = state.core;
    guard->id = id;
    CommandCall command;
    command.name = call.name;
    command.args_json = call.args.empty() ? "{}" : call.args;
    command.answer = [guard](CommandAnswer answer) { guard->send(std::move(answer)); };
    command.app = state.handle;
    state.builder.command_handler(std::move(command));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto& slot = *static_cast<WindowSlot*>(data);
    App::State& state = *slot.app;

    const std::uint64_t id = state.next_reply++;
    const PageCall call = read_call(message);

    // Only the bridge script knows the key; a call without it gets a plain
    // rejection, every other one the answer form that the script reads.
    const bool keyed = !state.invoke_key.empty() && call.key == state.invoke_key;
    state.pending[id] = PendingReply{adopt(webkit_script_message_reply_ref(reply)), keyed};
    const char* uri = slot.view != nullptr ? webkit_web_view_get_uri(slot.view) : nullptr;

    const bool op = call.kind == kKindOp;
    if (!op && call.kind != kKindCommand) {
        finish_reply(state, id, err(std::string("unknown kind of call")));
        return TRUE;
    }
    const CallSource source{slot.label, uri != nullptr ? uri : "", call.origin};
    if (auto admitted = check_call(state.ctx.allow_list, state.invoke_key, call.key, source,
                                   op ? std::string_view(call.name) : std::string_view());
        !admitted) {
        finish_reply(state, id, pass_on(admitted));
        return TRUE;
    }
    if (op) {
        run_op(slot, id, jsc_value_get_context(message), call);
    } else {
        run_command(state, id, call);
    }
    return TRUE;
}

std::string inject_key(std::string_view script, const std::string& key) {
    std::string out(script);
    const auto at = out.find(kInvokeKeyPlaceholder);
    if (at == std::string::npos) fatal("the shell's page script has no place for the invoke key");
    out.replace(at, kInvokeKeyPlaceholder.size(), "\"" + key + "\"");
    return out;
}

void add_script(WebKitUserContentManager* content, const std::string& source) {
    const auto script = adopt(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
}

}  // namespace

std::string origin_of(std::string_view uri) {
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
    const auto host_start = scheme_end + 3;
    auto host_end = uri.find_first_of("/?#", host_start);
    if (host_end == std::string_view::npos) host_end = uri.size();
    if (host_end == host_start) return {};
    return ascii_lower(uri.substr(0, host_end));
}

Result<void, std::string> check_call(const AllowList& allow, std::string_view expected_key,
                                     std::string_view given_key, const CallSource& source,
                                     std::string_view operation) {
    if (expected_key.empty() || given_key != expected_key) {
        return err(std::string("call refused: it does not carry this run's invoke key"));
    }
    if (std::find(allow.windows.begin(), allow.windows.end(), source.window_label) ==
        allow.windows.end()) {
        return err("call refused: window \"" + std::string(source.window_label) +
                   "\" may not call the shell");
    }
    const std::string page_origin = origin_of(source.page_uri);
    if (allow.local_pages_only && (page_origin != kOrigin || source.claimed_origin != kOrigin)) {
        const std::string shown =
            page_origin != kOrigin ? page_origin : std::string(source.claimed_origin);
        return err("call refused: " + (shown.empty() ? std::string("the page") : shown) +
                   " is not the app-local origin");
    }
    if (!operation.empty() && find_grant(allow, operation) == nullptr) {
        return err(std::string(operation) +
                   " not allowed: the allow-list does not grant it to window \"" +
                   std::string(source.window_label) + "\"");
    }
    return {};
}

void install_bridge(WindowSlot& slot) {
    WebKitUserContentManager* content = slot.content.get();
    add_script(content, inject_key(shell_interface_script(), slot.app->invoke_key));
    const bool opener =
        std::find(slot.app->builder.plugins.begin(), slot.app->builder.plugins.end(), "opener") !=
        slot.app->builder.plugins.end();
    if (opener) add_script(content, std::string(opener_interface_script()));
    const std::string channel(kChannel);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(),
                                                                           nullptr);
    const std::string signal = "script-message-with-reply-received::" + channel;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), &slot);
}

void finish_reply(App::State& state, std::uint64_t id, const CommandAnswer& answer) {
    const auto it = state.pending.find(id);
    if (it == state.pending.end()) return;
    const PendingReply pending = std::move(it->second);
    state.pending.erase(it);
    // A call without the key only ever gets its refusal.
    const std::string text = pending.keyed ? keyed_outcome(state.invoke_key, answer)
                                           : valid_utf8(answer.ok() ? "" : answer.error());
    webkit_script_message_reply_return_error_message(pending.reply.get(), text.c_str());
}

void deliver_event(App::State& state, const std::string& name, const std::string& payload_json) {
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) ||
        !g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr)) {
        return;  // not deliverable; emitting ignores its failures
    }
    const std::string function(kEventFunction);
    const std::string body =
        "if (typeof " + function + " === 'function') " + function + "(name, payload);";
    for (const auto& slot : state.windows) {
        if (slot->view == nullptr) continue;
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
        g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
        webkit_web_view_call_async_javascript_function(slot->view, body.c_str(), -1,
                                                       g_variant_builder_end(&args), nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
    }
}

}  // namespace talmor::shell
