// The pieces of start-up that need no window: the context thread, the stale-executable removal and
// the icon size rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "app/context.h"

namespace talmor {

inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;

// Runs `make` on a new thread with an 8 MiB stack and returns what it made.
// Fatal stop when the thread cannot be created.
AppContext build_context_on_thread(const std::function<AppContext()>& make);

// Deletes exe_sibling(exe, ".old"), read-only or not; every failure is ignored.
void remove_stale_exe(const std::filesystem::path& exe);

// The icon size for a window DPI: max(dpi, 96) × 24 / 96, truncated.
std::uint32_t icon_size_for_dpi(std::uint32_t dpi);

}  // namespace talmor
