#include "shell/icon.h"

#include "shell/app_state.h"

namespace talmor::shell {
namespace {

GdkPixbuf* decode_png(Bytes png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* out = nullptr;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        out = gdk_pixbuf_loader_get_pixbuf(loader);
        if (out != nullptr) g_object_ref(out);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return out;
}

}  // namespace

void set_default_icon(GtkWindow* window, const RgbaImage& image) {
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t{image.width} * image.height * 4) {
        return;  // no icon: the window keeps the toolkit's default
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
}

bool set_window_icon(GtkWindow* window, std::span<const IconImage> group, std::uint32_t size) {
    if (group.empty() || size == 0) return false;
    const IconImage* pick = nullptr;
    for (const auto& image : group) {  // exact size, else the smallest larger one
        if (image.size >= size && (pick == nullptr || image.size < pick->size)) pick = &image;
    }
    if (pick == nullptr) {
        for (const auto& image : group) {
            if (pick == nullptr || image.size > pick->size) pick = &image;
        }
    }
    GdkPixbuf* pixbuf = decode_png(pick->png);
    if (pixbuf == nullptr) return false;
    if (static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf)) != size) {
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, static_cast<int>(size),
                                                    static_cast<int>(size), GDK_INTERP_BILINEAR);
        g_object_unref(pixbuf);
        pixbuf = scaled;
        if (pixbuf == nullptr) return false;
    }
    GList* list = g_list_append(nullptr, pixbuf);
    gtk_window_set_icon_list(window, list);  // small and big icon alike
    g_list_free(list);
    g_object_unref(pixbuf);
    return true;
}

}  // namespace talmor::shell
