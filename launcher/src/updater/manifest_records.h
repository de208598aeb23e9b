// The manifest's wire records, as the service sends them, each declared once for the JSON
// record reader (base/json_record.h): field order, required or defaulted, and null allowed
// (std::optional) or refused.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "updater/manifest_files.h"

namespace talmor::updater {

// Hash maps keyed by a path text, looked up with std::string or std::string_view.
struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};
template <class V>
using PathMap = std::unordered_map<std::string, V, PathHash, std::equal_to<>>;

// The gzip form of a file in the "by-crc" layout.
struct GzEntry {
    std::uint64_t size = 0;  // byte count of the gzip file
    std::string crc;         // CRC text of the gzip file
};

struct NewsItem {
    std::string date;
    std::string title;
    std::optional<std::string> url;
    std::optional<std::string> tag;
    std::optional<std::string> summary;
    std::optional<std::string> image;
    bool featured = false;
};

struct Notice {
    std::string level;
    std::string title;
    std::string text;
};

// The JSON text of a signed record as the body gives it: decoded in place in a
// body that may be written (a view into that body), else a copy of its own.
struct PayloadText {
    std::string owned;
    std::string_view in_place;
    bool is_in_place = false;

    std::string_view view() const { return is_in_place ? in_place : std::string_view(owned); }

    json::ReadResult<void> read_json(json::Reader& r) {
        if (!r.writable()) {
            auto text = r.string();
            if (!text) return pass_on(text);
            owned = std::move(*text);
            return {};
        }
        std::string scratch;  // unused: the reader may write its input
        auto text = r.string_in_place(scratch);
        if (!text) return pass_on(text);
        in_place = *text;
        is_in_place = true;
        return {};
    }
};

// A signed block: the JSON text of a record and the hex Ed25519 signature of its bytes.
struct SignedBlob {
    PayloadText payload;
    std::string sig;
};

struct ClientPayload {
    std::string kind;
    std::string version;
    // Path → [CRC text, SHA-256 hex, size in bytes]; a path given twice takes its later
    // entry.
    FileList files;
};

struct LauncherPayload {
    std::string kind;
    std::string version;
    std::string file;
    std::string crc;
    std::string sha256;
};

// The body of the manifest response.
struct WireManifest {
    std::string url;
    std::optional<std::string> layout;
    PathMap<GzEntry> gz;
    std::vector<std::string> delete_;  // "delete"
    std::vector<NewsItem> news;
    std::optional<Notice> notice;
    std::optional<SignedBlob> signed_;          // "signed"
    std::optional<SignedBlob> launcher_signed;  // "launcherSigned"
};

constexpr auto json_record(const GzEntry*) {
    return json::record<GzEntry>("GzEntry",                            //
                                 json::field<&GzEntry::size>("size"),  //
                                 json::field<&GzEntry::crc>("crc"));
}

constexpr auto json_record(const NewsItem*) {
    using json::Presence;
    return json::record<NewsItem>(
        "NewsItem",                                                      //
        json::field<&NewsItem::date>("date"),                            //
        json::field<&NewsItem::title>("title"),                          //
        json::field<&NewsItem::url>("url", Presence::kDefault),          //
        json::field<&NewsItem::tag>("tag", Presence::kDefault),          //
        json::field<&NewsItem::summary>("summary", Presence::kDefault),  //
        json::field<&NewsItem::image>("image", Presence::kDefault),      //
        json::field<&NewsItem::featured>("featured", Presence::kDefault));
}

constexpr auto json_record(const Notice*) {
    using json::Presence;
    return json::record<Notice>("Notice",                                                  //
                                json::field<&Notice::level>("level", Presence::kDefault),  //
                                json::field<&Notice::title>("title", Presence::kDefault),  //
                                json::field<&Notice::text>("text"));
}

constexpr auto json_record(const SignedBlob*) {
    return json::record<SignedBlob>("SignedBlob",                                  //
                                    json::field<&SignedBlob::payload>("payload"),  //
                                    json::field<&SignedBlob::sig>("sig"));
}

constexpr auto json_record(const ClientPayload*) {
    return json::record<ClientPayload>("ClientPayload",                                  //
                                       json::field<&ClientPayload::kind>("kind"),        //
                                       json::field<&ClientPayload::version>("version"),  //
                                       json::field<&ClientPayload::files>("files"));
}

constexpr auto json_record(const LauncherPayload*) {
    return json::record<LauncherPayload>("LauncherPayload",                                  //
                                         json::field<&LauncherPayload::kind>("kind"),        //
                                         json::field<&LauncherPayload::version>("version"),  //
                                         json::field<&LauncherPayload::file>("file"),        //
                                         json::field<&LauncherPayload::crc>("crc"),          //
                                         json::field<&LauncherPayload::sha256>("sha256"));
}

constexpr auto json_record(const WireManifest*) {
    using json::Presence;
    return json::record<WireManifest>(
        "WireManifest",                                                     //
        json::field<&WireManifest::url>("url"),                             //
        json::field<&WireManifest::layout>("layout", Presence::kDefault),   //
        json::field<&WireManifest::gz>("gz", Presence::kDefault),           //
        json::field<&WireManifest::delete_>("delete", Presence::kDefault),  //
        json::field<&WireManifest::news>("news", Presence::kDefault),       //
        json::field<&WireManifest::notice>("notice", Presence::kDefault),   //
        json::field<&WireManifest::signed_>("signed", Presence::kDefault),  //
        json::field<&WireManifest::launcher_signed>("launcherSigned", Presence::kDefault));
}

}  // namespace talmor::updater
