#include "shell/icon.h"

#include "shell/app_state.h"
#include "shell/gptr.h"

namespace talmor::shell {
namespace {

GPtr<GdkPixbuf> decode_png(Bytes png) {
    const auto loader = adopt(gdk_pixbuf_loader_new());
    GPtr<GdkPixbuf> out;
    if (gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr)) {
        // The loader owns its image: take a reference of our own.
        GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader.get());
        if (image != nullptr) out = adopt(GDK_PIXBUF(g_object_ref(image)));
    } else {
        gdk_pixbuf_loader_close(loader.get(), nullptr);
    }
    return out;
}

}  // namespace

void set_default_icon(GtkWindow* window, const RgbaImage& image) {
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t{image.width} * image.height * 4) {
        return;  // no icon: the window keeps the toolkit's default
    }
    // The image's pixels stay the context's: the context outlives every window.
    const auto pixbuf = adopt(gdk_pixbuf_new_from_data(
        image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr));
    gtk_window_set_icon(window, pixbuf.get());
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
    auto pixbuf = decode_png(pick->png);
    if (pixbuf == nullptr) return false;
    if (static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf.get())) != size) {
        pixbuf = adopt(gdk_pixbuf_scale_simple(pixbuf.get(), static_cast<int>(size),
                                               static_cast<int>(size), GDK_INTERP_BILINEAR));
        if (pixbuf == nullptr) return false;
    }
    const auto list = adopt(g_list_append(nullptr, pixbuf.get()));
    gtk_window_set_icon_list(window, list.get());  // small and big icon alike
    return true;
}

}  // namespace talmor::shell
