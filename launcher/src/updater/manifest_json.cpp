/*
 * Writes the manifest's news list and optional notice into a json::Writer, with the keys in a
 * fixed order. Each optional text is written as null rather than dropped, so every key is always
 * present.
 */
#include "updater/manifest_json.h"

namespace talmor::updater {

void write_news(json::Writer& w, const std::vector<NewsItem>& news) {
    w.begin_array();
    for (const auto& n : news) {
        w.begin_object();
        w.key("date").string(n.date);
        w.key("title").string(n.title);
        w.key("url").string_or_null(n.url);
        w.key("tag").string_or_null(n.tag);
        w.key("summary").string_or_null(n.summary);
        w.key("image").string_or_null(n.image);
        w.key("featured").boolean(n.featured);
        w.end_object();
    }
    w.end_array();
}

void write_notice(json::Writer& w, const std::optional<Notice>& notice) {
    if (!notice) {
        // A value is still written here, so a key the caller wrote just before stays paired with a
        // value.
        w.null();
        return;
    }
    w.begin_object();
    w.key("level").string(notice->level);
    w.key("title").string(notice->title);
    w.key("text").string(notice->text);
    w.end_object();
}

}  // namespace talmor::updater
