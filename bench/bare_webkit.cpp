// The peer of the start-up benchmark: a bare GTK 3 + WebKitGTK 4.1 window of
// 1100 x 640 that loads the launcher's page files from a folder (argv[1])
// through a custom scheme, with no bridge, plugins or settings of its own.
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare_webkit PAGE_FOLDER\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bench", on_request, argv[1], nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");

    GtkWidget* view = webkit_web_view_new();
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
