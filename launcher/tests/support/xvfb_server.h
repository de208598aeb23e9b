// A private X server for tests that need a display: Xvfb on a display number it
// picks itself (free at that moment), stopped when the object goes away.
#pragma once

#include <sys/types.h>

#include <string>

namespace talmor::testing {

class XvfbServer {
  public:
    // Starts Xvfb (kTestScreen, no TCP, no reset when the last client leaves)
    // and waits until it accepts connections.
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool ok() const { return !display_.empty(); }
    // ":N" once started; empty when the start failed (then see error()).
    const std::string& display() const { return display_; }
    const std::string& error() const { return error_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

}  // namespace talmor::testing
