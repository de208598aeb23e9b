// Looks for a visible top-level window that belongs to a given process, on the
// X display.
#pragma once

#include <cstdint>
#include <string>

namespace talmor {

struct WindowProbe {
    std::uint32_t pid = 0;  // the process whose window is looked for
    bool found = false;     // set when a matching window is seen
};

// How the owner process of a window is learnt.
enum class WindowOwner {
    // From the X-Resource extension (the process of the client that made the
    // window) where the server offers it; from `_NET_WM_PID` where it does not,
    // and for a window whose client's process the server cannot tell.
    x_resource,
    // From `_NET_WM_PID` alone, as on a server without the extension.
    net_wm_pid,
};

// Walks the top-level windows of every screen and sets `probe.found` when one of
// them is viewable (mapped, with every ancestor mapped), of class InputOutput,
// and owned by `probe.pid`. Top-level means a child of the root window or,
// below a window manager's frame (a window of another process without
// `_NET_WM_PID`), the client window inside it. The display is the one named by
// $DISPLAY; when there is none or it cannot be opened, nothing is found. Safe to
// call from any thread: each search uses a connection of its own, and X errors
// on it (a window that vanishes during the walk) are ignored.
void search_windows(WindowProbe& probe);

// The same on a display named explicitly (such as ":5").
void search_windows(WindowProbe& probe, const std::string& display_name,
                    WindowOwner owner = WindowOwner::x_resource);

}  // namespace talmor
