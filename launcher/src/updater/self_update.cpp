#include "updater/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "base/exe_sibling.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/utf8.h"
#include "talmor/config.h"
#include "updater/download_install.h"

namespace talmor::updater {

namespace {

std::uint32_t piece_value(std::string_view piece) {
    if (piece.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xffffffffull) return 0;
    }
    return static_cast<std::uint32_t>(value);
}

// The file name for the player: invalid UTF-8 replaced by U+FFFD.
std::string display_name(const std::filesystem::path& exe) {
    return to_valid_utf8(exe.filename().string());
}

// Opens the new file for reading and closes it again: proof that it is there and
// can be read before anything is moved.
Result<void, IoError> reopen(const std::filesystem::path& path) {
    auto fd = open_regular(path, O_RDONLY);
    if (!fd) return pass_on(fd);
    return {};
}

// A downloaded file has no execute permission; give the new launcher the
// running one's permission bits so that it can be started after the swap.
Result<void, IoError> make_executable(const std::filesystem::path& path,
                                      const std::filesystem::path& model) {
    struct stat st {};
    mode_t mode = kExecutableMode;
    if (::stat(model.c_str(), &st) == 0) mode = (st.st_mode & 07777) | 0100;
    if (::chmod(path.c_str(), mode) != 0) return err(IoError::last_os());
    return {};
}

// Two self-updates at once would write the same ".new" file; they take turns.
rt::AsyncMutex& self_update_lock() {
    static rt::AsyncMutex lock;
    return lock;
}

}  // namespace

Result<void, IoError> move_over(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return err(IoError::last_os());
    return {};
}

std::vector<std::uint32_t> version_pieces(std::string_view version) {
    std::vector<std::uint32_t> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= version.size(); ++i) {
        if (i == version.size() || version[i] == '.' || version[i] == '-' || version[i] == '+') {
            pieces.push_back(piece_value(version.substr(start, i - start)));
            start = i + 1;
        }
    }
    return pieces;
}

bool is_newer_version(std::string_view remote, std::string_view local) {
    const auto r = version_pieces(remote);
    const auto l = version_pieces(local);
    const std::size_t n = std::max(r.size(), l.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t a = i < r.size() ? r[i] : 0;
        const std::uint32_t b = i < l.size() ? l[i] : 0;
        if (a != b) return a > b;
    }
    return false;
}

std::string launcher_update_answer(const Manifest& manifest) {
    if (!manifest.launcher || !is_newer_version(manifest.launcher->version, config::kVersion)) {
        return "null";
    }
    json::Writer w;
    w.begin_object().key("version").string(manifest.launcher->version).end_object();
    return w.take();
}

namespace {

// The swap: the verified ".new" file made executable, the running executable
// moved aside to ".old" (never deleted, so this process goes on until it
// exits), the new one moved into place, and the previous one put back when
// that fails.
UpdateResult<void> swap_executables(const std::filesystem::path& exe, const std::string& label,
                                    const SelfUpdateEnv& env) {
    const std::filesystem::path new_path = exe_sibling(exe, ".new");
    const std::filesystem::path old_path = exe_sibling(exe, ".old");
    if (auto r = reopen(new_path); !r) {
        return err(placement_error(label, new_path, std::move(r).error()));
    }
    if (auto r = make_executable(new_path, exe); !r) {
        return err(placement_error(label, new_path, std::move(r).error()));
    }
    (void)::unlink(old_path.c_str());
    if (auto r = env.move(exe, old_path); !r) {
        return err(UpdateError::disk(exe.string(), std::move(r).error()));
    }
    if (auto r = env.move(new_path, exe); !r) {
        (void)env.move(old_path, exe);
        return err(placement_error(label, exe, std::move(r).error()));
    }
    return {};
}

// Downloads the manifest's launcher into `new_path`, telling the page its
// progress as "launcher-progress" (whole percent).
rt::Task<UpdateResult<void>> download_launcher(const Manifest& manifest,
                                               const std::filesystem::path& new_path,
                                               const std::string& label, AppHandle& app,
                                               const SelfUpdateEnv& env) {
    const LauncherBlock& block = *manifest.launcher;
    auto client = download_client();
    if (!client) co_return pass_on(client);

    DownloadSpec spec;
    spec.expected_crc = block.crc;
    spec.expected_sha256 = block.sha256;
    spec.url = download_url(manifest, block.file, block.crc, false);
    spec.partial = new_path;
    spec.label = label;
    spec.durable = true;
    auto progress = [&app](std::uint64_t, std::uint64_t bytes, std::optional<std::uint64_t> end) {
        if (!end || *end == 0) return;
        double percent = static_cast<double>(bytes) / static_cast<double>(*end) * 100.0;
        percent = std::min(percent, 100.0);
        app.emit("launcher-progress", std::to_string(static_cast<unsigned>(std::floor(percent))));
    };
    co_return co_await download_file(**client, spec, progress, env.pause);
}

}  // namespace

rt::Task<Result<void, std::string>> apply_launcher_update(const Manifest& manifest, AppHandle& app,
                                                          SelfUpdateEnv env) {
    if (!manifest.launcher) co_return Result<void, std::string>{};

    // Read once per process: after a swap /proc/self/exe names the ".old" file,
    // and a second attempt would replace that instead of the executable.
    std::filesystem::path exe = env.exe;
    if (exe.empty()) {
        auto found = launcher_exe();
        if (!found) {
            co_return err("nao consegui achar o proprio executavel: " + found.error().text());
        }
        exe = std::move(found).value();
    }

    auto guard = co_await self_update_lock().lock();
    const std::string label = display_name(exe);
    // A failure of the download or the swap is logged, and its message answered.
    auto updated = co_await download_launcher(manifest, exe_sibling(exe, ".new"), label, app, env);
    if (updated) updated = swap_executables(exe, label, env);
    if (!log_err(env.log, "auto-update", updated)) co_return err(updated.error().message());
    guard.release();

    SpawnRequest relaunch;
    relaunch.program = exe;
    relaunch.working_dir = exe.parent_path();
    if (auto started = env.spawn(relaunch); !started) {
        co_return err("atualizei, mas nao consegui reabrir: " + started.error().text());
    }
    app.request_exit(0);
    co_return Result<void, std::string>{};
}

}  // namespace talmor::updater
