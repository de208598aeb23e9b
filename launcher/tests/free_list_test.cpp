#include "base/free_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace talmor {
namespace {

// An object that counts its own destruction; a moved-from one counts nothing.
struct Counted {
    Counted(int id, std::atomic<int>* destroyed) : id(id), destroyed(destroyed) {}
    Counted(Counted&& o) noexcept : id(o.id), destroyed(std::exchange(o.destroyed, nullptr)) {}
    Counted& operator=(Counted&& o) noexcept {
        std::swap(id, o.id);
        std::swap(destroyed, o.destroyed);
        return *this;
    }
    ~Counted() {
        if (destroyed != nullptr) ++*destroyed;
    }
    int id;
    std::atomic<int>* destroyed;
};

std::vector<int> ids_of(const std::vector<Counted>& objects) {
    std::vector<int> ids;
    for (const Counted& c : objects) ids.push_back(c.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(FreeList, KeepsAtMostItsBoundAndDestroysWhatItDoesNotKeep) {
    for (const std::size_t bound : {0u, 1u, 3u}) {
        SCOPED_TRACE(bound);
        std::atomic<int> destroyed = 0;
        FreeList<Counted> list(bound);
        const int given = static_cast<int>(bound) + 2;
        for (int id = 0; id < given; ++id) list.give(Counted(id, &destroyed));
        // The two given past the bound are gone at once.
        EXPECT_EQ(destroyed, 2);

        // The ones kept come back, in any order, each once; then nothing.
        std::vector<Counted> taken;
        while (std::optional<Counted> c = list.take()) taken.push_back(std::move(*c));
        std::vector<int> expected;
        for (int id = 0; id < static_cast<int>(bound); ++id) expected.push_back(id);
        EXPECT_EQ(ids_of(taken), expected);
        EXPECT_EQ(destroyed, 2) << "a spare handed out is alive";
        taken.clear();
        EXPECT_EQ(destroyed, given);
    }
}

TEST(FreeList, DrainHandsBackEverySpareAndKeepsNone) {
    std::atomic<int> destroyed = 0;
    FreeList<Counted> list(4);
    for (int id = 0; id < 3; ++id) list.give(Counted(id, &destroyed));
    std::vector<Counted> drained = list.drain();
    EXPECT_EQ(ids_of(drained), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(destroyed, 0) << "the caller destroys what is drained";
    EXPECT_FALSE(list.take().has_value());
    drained.clear();
    EXPECT_EQ(destroyed, 3);

    // Drained, the list keeps spares again, up to its bound.
    for (int id = 10; id < 16; ++id) list.give(Counted(id, &destroyed));
    EXPECT_EQ(destroyed, 5);
    EXPECT_EQ(ids_of(list.drain()), (std::vector<int>{10, 11, 12, 13}));
    EXPECT_EQ(destroyed, 9);
}

// Threads that take a spare (or make one) and give it back: every object made
// is destroyed exactly once, none is handed to two threads, and the list holds
// no more than its bound.
TEST(FreeList, SharedBetweenThreadsLosesAndDuplicatesNothing) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    constexpr std::size_t kBound = 3;
    std::atomic<int> made = 0;
    std::atomic<int> destroyed = 0;
    std::atomic<int> in_use[kThreads * kRounds] = {};
    FreeList<Counted> list(kBound);
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::optional<Counted> c = list.take();
                if (!c) c.emplace(made++, &destroyed);
                EXPECT_EQ(in_use[c->id]++, 0) << "object " << c->id << " handed out twice";
                --in_use[c->id];
                list.give(std::move(*c));
            }
        });
    }
    for (auto& t : threads) t.join();
    const std::vector<Counted> left = list.drain();
    EXPECT_LE(left.size(), kBound);
    EXPECT_EQ(destroyed + static_cast<int>(left.size()), made.load());
}

}  // namespace
}  // namespace talmor
