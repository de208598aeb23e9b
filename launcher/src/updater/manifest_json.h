// The manifest's news and notice as the page receives them: JSON with the keys in
// their fixed order, absent texts as null.
#pragma once

#include <optional>
#include <vector>

#include "base/json_writer.h"
#include "updater/manifest.h"

namespace talmor::updater {

// [{"date","title","url","tag","summary","image","featured"}, …]
void write_news(json::Writer& w, const std::vector<NewsItem>& news);

// {"level","title","text"}, or null when there is none.
void write_notice(json::Writer& w, const std::optional<Notice>& notice);

}  // namespace talmor::updater
