// The address handed to the HTTP client, checked against the client's own
// reading of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talmor::http {

// The form of `address` that is handed to the HTTP client: the WHATWG
// serialisation of the address, which is what the launcher's own rules judged.
// Nothing when it does not parse, or when curl's URL parser reads its scheme,
// credentials or host differently.
std::optional<std::string> request_address(std::string_view address);

// Whether `address` is already in that form, without a parse: an origin that
// request_address has lately given (so both parsers read it alike), then a
// path that neither parser changes. A false answer says nothing.
bool is_request_form(std::string_view address);

}  // namespace talmor::http
