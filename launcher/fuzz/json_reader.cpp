// Fuzz target: the JSON pull reader. Any input is read twice, once with skip() and
// once by a walk through the typed reads. What the walk accepts, skip() accepts too
// (skip() is the looser of the two: it does not check the code points of the \u
// escapes it passes over), and every error carries a position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_reader.h"
#include "require.h"

namespace {

using talmor::json::Reader;

// Reads one value of any kind through the typed reads. False on the first error.
bool walk(Reader& r) {
    const auto next = r.peek_value();
    if (!next) return false;
    switch (*next) {
        case '[': {
            if (!r.begin_array("a sequence")) return false;
            for (;;) {
                const auto more = r.next_element();
                if (!more) return false;
                if (!*more) break;
                if (!walk(r)) return false;
            }
            return r.end_array().ok();
        }
        case '{': {
            if (!r.begin_object("a map")) return false;
            for (;;) {
                const auto key = r.next_key();
                if (!key) return false;
                if (!*key) break;
                if (!walk(r)) return false;
            }
            return r.end_object().ok();
        }
        case '"':
            return r.string().ok();
        case 't':
        case 'f':
            return r.boolean().ok();
        case 'n': {
            const auto n = r.null();
            return n && *n;
        }
        default:
            return r.skip().ok();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    Reader skipper(text);
    const auto skipped = skipper.skip();
    bool valid_by_skip = skipped.ok();
    if (valid_by_skip) {
        const auto end = skipper.finish();
        valid_by_skip = end.ok();
        if (!end) require(end.error().position.has_value());
    } else {
        require(skipped.error().position.has_value());
        require(skipped.error().position->line >= 1);
    }

    Reader walker(text);
    const bool valid_by_walk = walk(walker) && walker.finish().ok();
    if (valid_by_walk) require(valid_by_skip);
    return 0;
}
