// Permission tests need a user that file modes apply to. As root they are
// ignored, so such checks run in a child process that drops to "nobody".
#pragma once

#include <functional>

namespace talmor::testing {

// Runs `body` in a forked child; when running as root the child first drops to
// uid/gid 65534. Returns the child's exit status (body's return value), or -1
// when the child died abnormally.
int run_unprivileged(const std::function<int()>& body);

}  // namespace talmor::testing
