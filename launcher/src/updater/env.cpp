/*
 * The real defaults of each Env: the clock reads rt::Clock, pauses are rt::sleep, log lines go to
 * append_log.
 */
#include "updater/env.h"

#include "base/log.h"

namespace talmor::updater {

Clock default_clock() {
    return [] { return rt::Clock::now(); };
}

Pause default_pause() {
    return [](std::chrono::milliseconds d) { return rt::sleep(d); };
}

LogLine default_log() {
    return &append_log;
}

}  // namespace talmor::updater
