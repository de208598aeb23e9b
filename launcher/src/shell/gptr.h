// An owning pointer for the GLib, GTK and WebKit objects the shell holds: it
// gives back one reference (or frees the value) when it goes, with the release
// function the type needs. It adopts a reference the caller already owns (a
// "transfer full" result); it never takes one of its own.
#pragma once

#include <glib-object.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace talmor::shell {

// How one reference of a `T` is given back: g_object_unref for every GObject
// type (the default), the type's own function for the others.
template <typename T>
struct GRelease {
    void operator()(T* p) const noexcept { g_object_unref(p); }
};
template <>
struct GRelease<char> {  // a string GLib allocated
    void operator()(char* p) const noexcept { g_free(p); }
};
template <>
struct GRelease<GBytes> {
    void operator()(GBytes* p) const noexcept { g_bytes_unref(p); }
};
template <>
struct GRelease<GError> {
    void operator()(GError* p) const noexcept { g_error_free(p); }
};
template <>
struct GRelease<GList> {  // the list only, not what its links point to
    void operator()(GList* p) const noexcept { g_list_free(p); }
};
template <>
struct GRelease<GMainLoop> {
    void operator()(GMainLoop* p) const noexcept { g_main_loop_unref(p); }
};
template <>
struct GRelease<GSource> {
    void operator()(GSource* p) const noexcept { g_source_unref(p); }
};
template <>
struct GRelease<WebKitUserScript> {
    void operator()(WebKitUserScript* p) const noexcept { webkit_user_script_unref(p); }
};
template <>
struct GRelease<WebKitScriptMessageReply> {
    void operator()(WebKitScriptMessageReply* p) const noexcept {
        webkit_script_message_reply_unref(p);
    }
};

template <typename T>
using GPtr = std::unique_ptr<T, GRelease<T>>;

// Adopts a reference the caller owns: `auto css = adopt(gtk_css_provider_new());`.
template <typename T>
GPtr<T> adopt(T* owned) {
    return GPtr<T>(owned);
}

}  // namespace talmor::shell
