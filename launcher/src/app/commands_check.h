// The two check commands: check_updates compares the game files with the
// manifest (through the check cache), repair_files lists every manifest file.
// Both answer the CheckResult as JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/router.h"
#include "base/app_handle.h"
#include "base/runtime.h"
#include "updater/manifest.h"

namespace talmor {

// What the page is told after a check.
struct CheckResult {
    std::vector<std::string> files;  // manifest paths to fetch, sorted by their bytes
    std::uint64_t total_deletions = 0;
};

// The CheckResult's JSON: "up_to_date", "files", "total_files",
// "total_deletions", then "version", "news" and "notice" from the manifest.
std::string check_result_json(const CheckResult& result, const updater::Manifest& manifest);

// Every path of the manifest's signed file list, sorted by their bytes.
std::vector<std::string> all_manifest_paths(const updater::Manifest& manifest);

// The bodies. check_updates emits "check-progress" through `app`; repair_files
// reads no game file.
rt::Task<CommandAnswer> check_updates(std::shared_ptr<AppHandle> app);
rt::Task<CommandAnswer> repair_files();

}  // namespace talmor
