// Manifests signed with the demo key, the key a default build verifies with.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talmor::testing {

// True when the demo key's public half is the build's compiled-in key.
bool build_uses_demo_key();

// A manifest body listing `files` (path → content, with their CRC, SHA-256 and
// size) in a client block signed with the demo key; `base_url` is the download
// base and `deletes` the retired paths. `extra` (JSON members, without braces)
// is added to the top-level object.
std::string demo_signed_manifest(std::string_view base_url,
                                 const std::vector<std::pair<std::string, std::string>>& files,
                                 const std::vector<std::string>& deletes = {},
                                 std::string_view version = "1.2.3", std::string_view extra = {});

}  // namespace talmor::testing
