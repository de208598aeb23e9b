#include "updater/manifest_json.h"

namespace talmor::updater {

namespace {

void optional_string(json::Writer& w, const std::optional<std::string>& s) {
    if (s) {
        w.string(*s);
    } else {
        w.null();
    }
}

}  // namespace

void write_news(json::Writer& w, const std::vector<NewsItem>& news) {
    w.begin_array();
    for (const auto& n : news) {
        w.begin_object();
        w.key("date").string(n.date);
        w.key("title").string(n.title);
        w.key("url");
        optional_string(w, n.url);
        w.key("tag");
        optional_string(w, n.tag);
        w.key("summary");
        optional_string(w, n.summary);
        w.key("image");
        optional_string(w, n.image);
        w.key("featured").boolean(n.featured);
        w.end_object();
    }
    w.end_array();
}

void write_notice(json::Writer& w, const std::optional<Notice>& notice) {
    if (!notice) {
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
