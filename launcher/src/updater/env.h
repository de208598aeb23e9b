// What the engine's steps take from their surroundings. Each step that waits,
// logs or reads the clock takes these from an `...Env` struct of its own whose
// defaults are the real ones; tests replace them to control time and to
// observe the pauses and the log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/runtime.h"
#include "updater/manifest.h"

namespace talmor::updater {

// The monotonic clock.
using Clock = std::function<rt::Clock::time_point()>;
Clock default_clock();

// A pause (a timer wait; the task suspends).
using Pause = std::function<rt::Task<void>(std::chrono::milliseconds)>;
Pause default_pause();

// One log line (tag, message).
using LogLine = std::function<void(std::string_view tag, std::string_view message)>;
LogLine default_log();  // append_log

// A verified manifest as the manifest fetch hands it out.
using SharedManifest = std::shared_ptr<const Manifest>;

}  // namespace talmor::updater
