// Names of the executables that a self-update leaves beside the running one.
#pragma once

#include <filesystem>
#include <string_view>

namespace talmor {

// `exe` with its extension (or "exe" when it has none, or none that is valid
// UTF-8) followed by `suffix`: "Launcher.exe" + ".new" gives "Launcher.exe.new",
// "Launcher" + ".old" gives "Launcher.exe.old". Same folder as `exe`.
std::filesystem::path exe_sibling(const std::filesystem::path& exe, std::string_view suffix);

}  // namespace talmor
