// The peer of the start-up benchmark: a bare GTK 3 + WebKitGTK 4.1 window of
// 1100 x 640 that loads the launcher's page files from a folder through a
// custom scheme, with WebKit's default settings and no plugins of its own.
//
//   bare_webkit PAGE_FOLDER [ANSWERS_JSON]
//
// ANSWERS_JSON, a file with one JSON object of command name -> answer, gives
// the page a stand-in for the shell's page object that answers those commands
// at once (others never answer) and delivers no events, so that the page runs
// its flow to the same screen as the launcher (the ready state, with the same
// news and notice). Without it the page's script stops at its first call.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    const std::string root = static_cast<const char*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    gchar* contents = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (path == nullptr || std::strstr(path, "..") != nullptr) {
        error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    } else if (g_file_get_contents((root + path).c_str(), &contents, &length, &error)) {
        GBytes* bytes = g_bytes_new_take(contents, length);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        gchar* type = g_content_type_guess(path, nullptr, 0, nullptr);
        gchar* mime = g_content_type_get_mime_type(type);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), mime);
        g_free(mime);
        g_free(type);
        g_object_unref(stream);
        g_bytes_unref(bytes);
        return;
    }
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// The stand-in page object, with the answers (a JSON object) written in.
std::string stand_in_script(const std::string& answers) {
    return "(() => {\n"
           "  const answers = " +
           answers +
           ";\n"
           "  const copy = (v) => JSON.parse(JSON.stringify(v));\n"
           "  const done = () => Promise.resolve();\n"
           "  window.__SHELL__ = {\n"
           "    commands: { invoke: (name) => name in answers ? "
           "Promise.resolve(copy(answers[name]))"
           " : new Promise(() => {}) },\n"
           "    events: { listen: () => Promise.resolve(() => {}) },\n"
           "    windows: { current: () => ({ minimize: done, close: done, startDragging: done,"
           " toggleMaximize: done }) },\n"
           "    opener: { openUrl: done },\n"
           "  };\n"
           "})();\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: bare_webkit PAGE_FOLDER [ANSWERS_JSON]\n");
        return 2;
    }
    std::string answers;
    if (argc == 3) {
        gchar* text = nullptr;
        GError* error = nullptr;
        if (!g_file_get_contents(argv[2], &text, nullptr, &error)) {
            std::fprintf(stderr, "bare_webkit: %s\n", error->message);
            return 1;
        }
        answers = text;
        g_free(text);
    }
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bench", on_request, argv[1], nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");

    GtkWidget* view = webkit_web_view_new();
    if (!answers.empty()) {
        const std::string script = stand_in_script(answers);
        WebKitUserScript* user =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(
            webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view)), user);
        webkit_user_script_unref(user);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Talmor (bare WebKitGTK)");
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 640);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
