// Window icons from the embedded icon images.
#pragma once

#include <cstdint>
#include <span>

#include "app/context_assets.h"

typedef struct _GtkWindow GtkWindow;

namespace talmor::shell {

// Sets the window's icon to the image of `size` pixels, or, when the group has
// no image of that size, to the next larger (else the largest) scaled to it.
// Returns false (and leaves the icon) when the group is empty or no image decodes.
bool set_window_icon(GtkWindow* window, std::span<const IconImage> group, std::uint32_t size);

}  // namespace talmor::shell
