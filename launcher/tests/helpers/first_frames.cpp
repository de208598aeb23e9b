// What a player sees of a window in its first moments: waits on the X display
// in DISPLAY for a top-level window of at least MIN_WIDTH x MIN_HEIGHT to map,
// then grabs its area of the screen when the map event is read and again after
// every change the window's own drawing reports (X damage events), until the
// window shows content (a frame with at least 64 distinct colours) or
// TIMEOUT_S pass. No capture waits on a clock.
//
//   first_frames MIN_WIDTH MIN_HEIGHT TIMEOUT_S [OUT_DIR]
//
// Prints "ready" once it listens, then one line per distinct frame:
//   frame MS BLACK LIGHT COLOURS
// (milliseconds since the map, the share of near-black pixels, the share of
// light grey-to-white pixels, the distinct colours), and at the end
// "content MS" or "timeout". With OUT_DIR, the first frame and the first frame
// with content are kept there as first.ppm and content.ppm.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kContentColours = 64;

struct Frame {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB
};

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

bool grab(Display* display, Window root, int x, int y, int width, int height, Frame& out) {
    XImage* image = XGetImage(display, root, x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            out.pixels[static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                       static_cast<std::size_t>(col)] =
                static_cast<std::uint32_t>(XGetPixel(image, col, row)) & 0xffffffu;
        }
    }
    XDestroyImage(image);
    return true;
}

struct Look {
    double black = 0, light = 0;
    std::size_t colours = 0;
};

Look look(const Frame& frame) {
    std::size_t black = 0, light = 0;
    for (std::uint32_t px : frame.pixels) {
        const int r = static_cast<int>(px >> 16), g = static_cast<int>((px >> 8) & 0xff),
                  b = static_cast<int>(px & 0xff);
        if (std::max({r, g, b}) <= 16) ++black;
        if (std::min({r, g, b}) >= 200) ++light;
    }
    std::vector<std::uint32_t> sorted = frame.pixels;
    std::sort(sorted.begin(), sorted.end());
    Look l;
    l.colours =
        static_cast<std::size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
    const double n = static_cast<double>(frame.pixels.size());
    l.black = static_cast<double>(black) / n;
    l.light = static_cast<double>(light) / n;
    return l;
}

void save_ppm(const std::string& path, const Frame& frame) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fprintf(f, "P6\n%d %d\n255\n", frame.width, frame.height);
    std::vector<unsigned char> rgb;
    rgb.reserve(frame.pixels.size() * 3);
    for (std::uint32_t px : frame.pixels) {
        rgb.push_back(static_cast<unsigned char>(px >> 16));
        rgb.push_back(static_cast<unsigned char>(px >> 8));
        rgb.push_back(static_cast<unsigned char>(px));
    }
    std::fwrite(rgb.data(), 1, rgb.size(), f);
    std::fclose(f);
}

// The display's next event, waiting for it until `timeout_ms` after `since`;
// false when that time has passed first.
bool next_event(Display* display, XEvent& event, double since, double timeout_ms) {
    while (XPending(display) == 0) {
        if (now_ms() - since > timeout_ms) return false;
        pollfd pfd{ConnectionNumber(display), POLLIN, 0};
        poll(&pfd, 1, 50);
    }
    XNextEvent(display, &event);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: first_frames MIN_WIDTH MIN_HEIGHT TIMEOUT_S [OUT_DIR]\n");
        return 2;
    }
    const int min_width = std::atoi(argv[1]);
    const int min_height = std::atoi(argv[2]);
    const double timeout_ms = std::atof(argv[3]) * 1000.0;
    const std::string out_dir = argc == 5 ? argv[4] : "";

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "first_frames: cannot open the display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    int damage_event = 0, damage_error = 0;
    if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
        std::fprintf(stderr, "first_frames: the display has no DAMAGE extension\n");
        return 1;
    }
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);

    // The map of a large enough top-level window.
    const double start = now_ms();
    Window window = 0;
    XWindowAttributes attrs{};
    while (window == 0) {
        XEvent event;
        if (!next_event(display, event, start, timeout_ms)) {
            std::printf("timeout\n");
            return 1;
        }
        if (event.type != MapNotify || event.xmap.override_redirect) continue;
        if (XGetWindowAttributes(display, event.xmap.window, &attrs) == 0) continue;
        if (attrs.c_class == InputOutput && attrs.width >= min_width &&
            attrs.height >= min_height) {
            window = event.xmap.window;
        }
    }
    const double mapped = now_ms();
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
    // Every drawing into the window from here on is reported as damage.
    const Damage damage = XDamageCreate(display, window, XDamageReportNonEmpty);
    XSync(display, False);

    Frame frame, previous;
    bool first = true;
    for (;;) {
        if (!grab(display, root, x, y, attrs.width, attrs.height, frame)) {
            std::printf("timeout\n");
            return 1;
        }
        const double at = now_ms() - mapped;
        if (first || frame.pixels != previous.pixels) {
            const Look l = look(frame);
            std::printf("frame %.1f %.5f %.5f %zu\n", at, l.black, l.light, l.colours);
            std::fflush(stdout);
            if (first && !out_dir.empty()) save_ppm(out_dir + "/first.ppm", frame);
            first = false;
            if (l.colours >= kContentColours) {
                if (!out_dir.empty()) save_ppm(out_dir + "/content.ppm", frame);
                std::printf("content %.1f\n", at);
                return 0;
            }
            previous = frame;
        }
        // The next capture follows the window's next drawing.
        bool damaged = false;
        while (!damaged) {
            XEvent event;
            if (!next_event(display, event, mapped, timeout_ms)) {
                std::printf("timeout\n");
                return 1;
            }
            damaged = event.type == damage_event + XDamageNotify;
        }
        XDamageSubtract(display, damage, None, None);
    }
}
