// A private X server for tests that need a display: Xvfb on a free display
// number (it picks one itself through -displayfd), stopped with the object.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace talmor::testing {

// The screen of the tests' X servers: width x height x depth.
inline constexpr const char* kTestScreen = "1280x800x24";

class Xvfb {
  public:
    // Starts "Xvfb -displayfd … -screen 0 <screen>"; check ok() and error().
    explicit Xvfb(const std::string& screen = kTestScreen);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& display() const { return display_; }  // ":N"

  private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

// Runs a program with arguments, waits for it and returns its exit status
// (-1 when it could not be started or did not exit normally).
int run_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace talmor::testing
