// Benchmark driver for the downloads, built and run by bench/download.sh.
//
//   download_bench gen DIR COUNT SIZE    writes COUNT files of SIZE pseudo-random
//                                        bytes under DIR (d/NNN/fNNNNN.dat) and
//                                        DIR.list: path TAB size TAB crc TAB sha256
//   download_bench apply LIST BASE GAME  runs the download phase and deletion step
//                                        of apply_updates for every file of LIST
//                                        from BASE into GAME; prints events seen;
//                                        with DOWNLOAD_BENCH_SMALL set, also the
//                                        seconds from the start until the last
//                                        file below 1 MiB had finished, printed
//                                        and written to the file it names
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/hash.h"
#include "base/runtime.h"
#include "updater/apply.h"

namespace {

namespace fs = std::filesystem;
using namespace talmor;

// Counts the events; with `track_small`, notes when the last file below 1 MiB
// finished (an "update-progress" naming it), which takes a look at each
// payload.
class CountingApp : public AppHandle {
  public:
    CountingApp(const updater::Manifest& m, bool track) : manifest(m), track_small(track) {}
    void emit(std::string_view, std::string payload) override {
        ++events;
        if (!track_small) return;
        constexpr std::string_view key = "\"file\":\"";
        const auto at = payload.find(key);
        if (at == std::string::npos) return;
        const auto from = at + key.size();
        const auto to = payload.find('"', from);
        if (to == std::string::npos || to == from) return;
        const auto size =
            manifest.size_by_path.find(std::string_view(payload).substr(from, to - from));
        if (size == manifest.size_by_path.end() || size->second >= (1u << 20)) return;
        const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
        double seen = small_done.load();
        while (t.count() > seen && !small_done.compare_exchange_weak(seen, t.count())) {
        }
    }
    void request_exit(int) override {}
    const updater::Manifest& manifest;
    const bool track_small;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> events{0};
    std::atomic<double> small_done{0};
};

int gen(const fs::path& dir, std::uint64_t count, std::uint64_t size) {
    std::ofstream list(dir.string() + ".list");
    std::string buf(size, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ull ^ size;
    for (std::uint64_t i = 0; i < count; ++i) {
        for (std::size_t k = 0; k + 8 <= buf.size(); k += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(buf.data() + k, &x, 8);
        }
        char rel[64];
        std::snprintf(rel, sizeof rel, "d/%03llu/f%05llu.dat",
                      static_cast<unsigned long long>(i / 100), static_cast<unsigned long long>(i));
        const fs::path p = dir / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(size));
        list << rel << '\t' << size << '\t' << crc_text(crc32(as_bytes(buf))) << '\t'
             << to_hex(sha256(as_bytes(buf))) << '\n';
    }
    return 0;
}

int apply(const fs::path& list_path, const std::string& base, const fs::path& game) {
    updater::Manifest m;
    m.url = base;
    std::vector<std::string> files;
    std::ifstream list(list_path);
    std::string line;
    while (std::getline(list, line)) {
        // path TAB size TAB crc TAB sha256
        std::string_view rest = line;
        std::string_view field[4];
        std::size_t n = 0;
        for (; n < 4 && !rest.empty(); ++n) {
            const std::size_t tab = rest.find('\t');
            field[n] = rest.substr(0, tab);
            rest = tab == rest.npos ? std::string_view() : rest.substr(tab + 1);
        }
        std::uint64_t size = 0;
        if (n != 4 ||
            std::from_chars(field[1].data(), field[1].data() + field[1].size(), size).ec !=
                std::errc()) {
            continue;
        }
        const std::string path(field[0]);
        m.files.set(path, field[2], field[3], size);
        files.push_back(path);
    }
    const char* report = std::getenv("DOWNLOAD_BENCH_SMALL");
    auto app = std::make_shared<CountingApp>(m, report != nullptr);
    auto r = rt::block_on(rt::runtime(),
                          updater::apply_fetched(*app, m, game, files, [](auto, auto) {}));
    if (!r.ok()) {
        std::fprintf(stderr, "apply failed: %s\n", r.error().message().c_str());
        return 1;
    }
    std::printf("%zu files, %llu events\n", files.size(),
                static_cast<unsigned long long>(app->events.load()));
    if (report != nullptr) {
        std::printf("small files done at %.3f s\n", app->small_done.load());
        if (FILE* f = std::fopen(report, "w")) {
            std::fprintf(f, "%.3f\n", app->small_done.load());
            std::fclose(f);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "gen" && argc == 5) {
        return gen(argv[2], std::strtoull(argv[3], nullptr, 10),
                   std::strtoull(argv[4], nullptr, 10));
    }
    if (mode == "apply" && argc == 5) return apply(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: download_bench gen DIR COUNT SIZE | apply LIST BASE GAME\n");
    return 2;
}
