/*
 * Settings shared by the update's HTTP traffic: the client builder, the statuses worth a retry,
 * and the backoff.
 */
#include "updater/http_policy.h"

#include <limits>
#include <string>

#include "talmor/config.h"

namespace talmor::updater {

http::ClientBuilder client_builder() {
    return http::ClientBuilder().user_agent(std::string(config::kUserAgent));
}

bool is_retried_status(int status) {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

std::chrono::milliseconds backoff(std::uint32_t attempt) {
    using Rep = std::chrono::milliseconds::rep;
    Rep ms = 300;
    // For attempt 3 the loop runs twice: 300 → 900 → 2,700 ms.
    for (std::uint32_t i = 1; i < attempt; ++i) {
        // The check comes before the multiplication, so a large attempt saturates at
        // milliseconds::max() instead of overflowing.
        if (ms > std::numeric_limits<Rep>::max() / 3) return std::chrono::milliseconds::max();
        ms *= 3;
    }
    return std::chrono::milliseconds(ms);
}

}  // namespace talmor::updater
