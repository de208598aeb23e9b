// Benchmark driver for the file scan, built and run by bench/scan.sh.
//
//   scan_bench gen DIR COUNT TOTAL_BYTES   writes COUNT files of pseudo-random
//                                          bytes under DIR and DIR.list (path TAB crc)
//   scan_bench scan DIR                    scans DIR against DIR.list, prints the
//                                          seconds taken, the files listed and the
//                                          process's peak RSS in KiB
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/hash.h"
#include "updater/scan.h"

namespace {

namespace fs = std::filesystem;

class QuietApp : public talmor::AppHandle {
  public:
    void emit(std::string_view, std::string) override {}
    void request_exit(int) override {}
};

int gen(const fs::path& dir, std::uint64_t count, std::uint64_t total) {
    std::ofstream list(dir.string() + ".list", std::ios::trunc);
    std::vector<std::uint8_t> buf;
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t size = total / count + (i < total % count ? 1 : 0);
        // Spread files over folders of 1,000 like a real client tree.
        const std::string rel = "d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".dat";
        fs::create_directories((dir / rel).parent_path());
        buf.resize(size);
        for (std::uint64_t k = 0; k < size; k += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            for (std::uint64_t b = 0; b < 8 && k + b < size; ++b) {
                buf[k + b] = static_cast<std::uint8_t>(x >> (8 * b));
            }
        }
        std::ofstream f(dir / rel, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(size));
        if (!f) {
            std::fprintf(stderr, "cannot write %s\n", (dir / rel).c_str());
            return 1;
        }
        list << rel << '\t' << talmor::crc_text(talmor::crc32(buf)) << '\n';
    }
    return list ? 0 : 1;
}

int scan(const fs::path& dir) {
    std::vector<talmor::updater::ScanItem> work;
    std::ifstream list(dir.string() + ".list");
    for (std::string line; std::getline(list, line);) {
        const auto tab = line.find('\t');
        work.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    QuietApp app;
    const auto start = std::chrono::steady_clock::now();
    const auto listed = talmor::updater::scan_files(work, dir, app);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("%.3f %zu %ld\n", took.count(), listed.size(), ru.ru_maxrss);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "gen" && argc == 5) {
        return gen(argv[2], std::strtoull(argv[3], nullptr, 10),
                   std::strtoull(argv[4], nullptr, 10));
    }
    if (cmd == "scan" && argc == 3) return scan(argv[2]);
    std::fprintf(stderr, "usage: scan_bench gen DIR COUNT TOTAL_BYTES | scan DIR\n");
    return 2;
}
