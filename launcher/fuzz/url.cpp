// Fuzz target: the WHATWG URL parser. An input with a line feed is read as
// "base\ninput" and parsed against the base as well. A parsed URL's serialisation
// must parse again to the same serialisation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "require.h"

namespace {

void check_round_trip(const std::optional<talmor::url::Url>& parsed) {
    if (!parsed) return;
    const std::string href = parsed->href();
    const auto again = talmor::url::parse(href);
    require(again.has_value());
    require(again->href() == href);
    require(again->scheme == parsed->scheme && again->host == parsed->host &&
            again->username == parsed->username && again->password == parsed->password &&
            again->port == parsed->port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_round_trip(talmor::url::parse(text));

    const auto cut = text.find('\n');
    if (cut != std::string_view::npos) {
        const auto base = talmor::url::parse(text.substr(0, cut));
        check_round_trip(talmor::url::parse(text.substr(cut + 1), base ? &*base : nullptr));
    }
    return 0;
}
