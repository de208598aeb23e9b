// The page bridge: the message channel every call of window.__SHELL__ goes
// through, its admission checks, and the delivery of answers and events.
#include "shell/bridge.h"

#include <algorithm>
#include <atomic>

#include "base/ascii.h"
#include "base/json_writer.h"
#include "lib/startup.h"
#include "shell/app_state.h"
#include "shell/main_loop.h"
#include "shell/operations.h"

namespace talmor::shell {
namespace {

constexpr const char* kChannel = "talmor";
constexpr std::string_view kNotJson = "the command's answer is not valid JSON";

// A string property as all of its UTF-8 bytes: a U+0000 inside is kept, so
// what is checked and compared is what the page sent.
std::string string_property(JSCValue* object, const char* name) {
    if (object == nullptr || !jsc_value_is_object(object)) return {};
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::string out;
    if (value != nullptr && jsc_value_is_string(value)) {
        if (GBytes* bytes = jsc_value_to_string_as_bytes(value)) {
            gsize size = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            if (data != nullptr) out.assign(data, size);
            g_bytes_unref(bytes);
        }
    }
    if (value != nullptr) g_object_unref(value);
    return out;
}

// A JSON text as a script value, or null when it is not JSON. JSC reads a C
// string, so a text holding a NUL byte (never valid JSON) is refused whole
// rather than read up to the NUL.
JSCValue* value_from_json(JSCContext* jsc, const std::string& json) {
    if (json.find('\0') != std::string::npos) return nullptr;
    JSCValue* value = jsc_value_new_from_json(jsc, json.c_str());
    if (jsc_context_get_exception(jsc) != nullptr) {
        jsc_context_clear_exception(jsc);
        if (value != nullptr) g_object_unref(value);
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
            gchar* made = g_utf8_make_valid(part.data(), static_cast<gssize>(part.size()));
            out += made;
            g_free(made);
        }
        if (nul == std::string_view::npos) return out;
        out += '\0';
        text.remove_prefix(nul + 1);
    }
}

// The answer of a call that carries the invoke key, as one text: the key, then
// "v" and the value's JSON, or "e" and the error text as a JSON string (so a
// NUL byte in it arrives whole). The bridge script reads it from the reply
// channel's error message: a text needs no script value on this side, and a
// script value built here for an answer that comes late would keep a script
// engine alive beside the one WebKit makes for the next message (two engines
// on the main thread; tearing one down crashed the launcher in the engine's
// string table).
std::string keyed_outcome(const std::string& key, const CommandAnswer& answer) {
    std::string out = key;
    if (answer.ok()) {
        const std::string& value = answer.value();
        if (value.find('\0') == std::string::npos &&
            g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
            out += 'v';
            out += value;
            return out;
        }
    }
    out += 'e';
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

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto& slot = *static_cast<WindowSlot*>(data);
    App::State& state = *slot.app;

    const std::uint64_t id = state.next_reply++;
    JSCContext* jsc = jsc_value_get_context(message);

    const std::string kind = string_property(message, "kind");
    const std::string name = string_property(message, "name");
    const std::string args = string_property(message, "args");
    const std::string key = string_property(message, "key");
    const std::string origin = string_property(message, "origin");

    // Only the bridge script knows the key; a call without it gets a plain
    // rejection, every other one the answer form that the script reads.
    const bool keyed = !state.invoke_key.empty() && key == state.invoke_key;
    state.pending[id] = PendingReply{webkit_script_message_reply_ref(reply), keyed};
    const char* uri = slot.view != nullptr ? webkit_web_view_get_uri(slot.view) : nullptr;

    if (kind != "command" && kind != "op") {
        finish_reply(state, id, err(std::string("unknown kind of call")));
        return TRUE;
    }
    const CallSource source{slot.label, uri != nullptr ? uri : "", origin};
    if (auto why = refuse_call(state.ctx.allow_list, state.invoke_key, key, source,
                               kind == "op" ? std::string_view(name) : std::string_view())) {
        finish_reply(state, id, err(std::move(*why)));
        return TRUE;
    }

    if (kind == "op") {
        OpArgs op_args;
        if (!args.empty()) {
            JSCValue* parsed = value_from_json(jsc, args);
            op_args.get = [parsed](const char* field) { return string_property(parsed, field); };
            op_args.keep = std::shared_ptr<void>(parsed, [](void* p) {
                if (p != nullptr) g_object_unref(p);
            });
        }
        finish_reply(state, id, run_operation(slot, name, op_args));
        return TRUE;
    }

    if (!state.builder.command_handler) {
        finish_reply(state, id, err("Command " + name + " not found"));
        return TRUE;
    }
    auto guard = std::make_shared<AnswerGuard>();
    guard->core = state.core;
    guard->id = id;
    CommandCall call;
    call.name = name;
    call.args_json = args.empty() ? "{}" : args;
    call.answer = [guard](CommandAnswer answer) { guard->send(std::move(answer)); };
    call.app = state.handle;
    state.builder.command_handler(std::move(call));
    return TRUE;
}

std::string inject_key(std::string_view script, const std::string& key) {
    std::string out(script);
    const auto at = out.find(kInvokeKeyPlaceholder);
    if (at == std::string::npos)
        fatal_stop("the shell's page script has no place for the invoke key");
    out.replace(at, kInvokeKeyPlaceholder.size(), "\"" + key + "\"");
    return out;
}

void add_script(WebKitUserContentManager* content, const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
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

std::optional<std::string> refuse_call(const AllowList& allow, std::string_view expected_key,
                                       std::string_view given_key, const CallSource& source,
                                       std::string_view operation) {
    if (expected_key.empty() || given_key != expected_key) {
        return std::string("call refused: it does not carry this run's invoke key");
    }
    if (std::find(allow.windows.begin(), allow.windows.end(), source.window_label) ==
        allow.windows.end()) {
        return "call refused: window \"" + std::string(source.window_label) +
               "\" may not call the shell";
    }
    const std::string page_origin = origin_of(source.page_uri);
    if (allow.local_pages_only && (page_origin != kOrigin || source.claimed_origin != kOrigin)) {
        const std::string shown =
            page_origin != kOrigin ? page_origin : std::string(source.claimed_origin);
        return "call refused: " + (shown.empty() ? std::string("the page") : shown) +
               " is not the app-local origin";
    }
    if (!operation.empty() && find_grant(allow, operation) == nullptr) {
        return std::string(operation) +
               " not allowed: the allow-list does not grant it to window \"" +
               std::string(source.window_label) + "\"";
    }
    return std::nullopt;
}

void install_bridge(WindowSlot& slot) {
    const auto& scripts = slot.app->ctx.scripts;
    add_script(slot.content, inject_key(scripts.shell_interface, slot.app->invoke_key));
    const bool opener =
        std::find(slot.app->builder.plugins.begin(), slot.app->builder.plugins.end(), "opener") !=
        slot.app->builder.plugins.end();
    if (opener) add_script(slot.content, std::string(scripts.opener_interface));
    webkit_user_content_manager_register_script_message_handler_with_reply(slot.content, kChannel,
                                                                           nullptr);
    const std::string signal = std::string("script-message-with-reply-received::") + kChannel;
    g_signal_connect(slot.content, signal.c_str(), G_CALLBACK(on_message), &slot);
}

void finish_reply(App::State& state, std::uint64_t id, const CommandAnswer& answer) {
    const auto it = state.pending.find(id);
    if (it == state.pending.end()) return;
    const PendingReply pending = it->second;
    state.pending.erase(it);
    // A call without the key only ever gets its refusal.
    const std::string text = pending.keyed ? keyed_outcome(state.invoke_key, answer)
                                           : valid_utf8(answer.ok() ? "" : answer.error());
    webkit_script_message_reply_return_error_message(pending.reply, text.c_str());
    webkit_script_message_reply_unref(pending.reply);
}

void deliver_event(App::State& state, const std::string& name, const std::string& payload_json) {
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) ||
        !g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr)) {
        return;  // not deliverable; emitting ignores its failures
    }
    for (const auto& slot : state.windows) {
        if (slot->view == nullptr) continue;
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
        g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
        webkit_web_view_call_async_javascript_function(
            slot->view,
            "if (typeof __SHELL_EVENT__ === 'function') __SHELL_EVENT__(name, payload);", -1,
            g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

}  // namespace talmor::shell
