// Admission of the page's calls: the invoke key, the window, the origin and
// the allow-list. Only the top-level document can call: the web view loads no
// document into a frame (see the policy in app.cpp).
#pragma once

#include <string>
#include <string_view>

#include "app/context.h"
#include "base/result.h"

namespace talmor::shell {

// Where a call comes from, as far as the shell can tell.
struct CallSource {
    std::string_view window_label;    // the window whose web view received it
    std::string_view page_uri;        // the web view's current address
    std::string_view claimed_origin;  // what the bridge reported (location.origin)
};

// "scheme://host[:port]" of an absolute address, lower-cased scheme and host;
// empty when the address has no host part.
std::string origin_of(std::string_view uri);

// Whether a call is admitted; the error says why it is refused. `operation`
// is the shell operation ("window:close") or empty for a launcher command,
// which the allow-list does not cover.
Result<void, std::string> check_call(const AllowList& allow, std::string_view expected_key,
                                     std::string_view given_key, const CallSource& source,
                                     std::string_view operation);

}  // namespace talmor::shell
