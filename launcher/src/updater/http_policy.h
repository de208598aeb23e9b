// What the manifest fetch and the downloads share about talking to the service:
// the HTTP client builder with the launcher's user agent, the number of attempts
// of a retry loop, the answers worth another attempt and the pause between two
// attempts.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/http.h"

namespace talmor::updater {

// Attempts of each retry loop; also the number printed in the give-up texts.
inline constexpr std::uint32_t MAX_ATTEMPTS = 4;

// A new client builder whose only setting is the user agent
// "TalmorLauncher/{version}"; callers add their own settings and build.
http::ClientBuilder client_builder();

// An answer status worth another attempt: 408, 429 and 500 to 599.
bool is_retried_status(int status);

// The pause after failed attempt `attempt`: 300 ms × 3^(attempt − 1), and 300 ms
// for attempts 0 and 1 (so 300, 900 and 2,700 ms after attempts 1, 2 and 3).
std::chrono::milliseconds backoff(std::uint32_t attempt);

}  // namespace talmor::updater
