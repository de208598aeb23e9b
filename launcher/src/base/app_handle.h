// What the command bodies may ask of the application around them: emit an event
// to the page and ask for an orderly exit. The window shell implements it; tests
// implement it with a recorder.
#pragma once

#include <string>
#include <string_view>

namespace talmor {

class AppHandle {
  public:
    virtual ~AppHandle() = default;

    // Sends event `name` with a JSON payload to the listeners registered at this
    // moment. Callable from any thread; failures are ignored.
    virtual void emit(std::string_view name, std::string payload_json) = 0;

    // Asks the application to end with `code`. Callable from any thread. When the
    // event loop is already gone the process ends at once with `code`.
    virtual void request_exit(int code) = 0;
};

}  // namespace talmor
