#include "base/page_buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace talmor {
namespace {

std::size_t page() {
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(PageBuffer, GrowsAsItIsAppendedToAndKeepsEveryByte) {
    PageBuffer b;
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.view(), "");
    std::string all;
    // Past the first reservation several times: the pages move, the bytes stay.
    for (int i = 0; i < 3000; ++i) {
        const std::string piece =
            std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'x') + ";";
        ASSERT_TRUE(b.append(piece));
        all += piece;
    }
    EXPECT_EQ(b.view(), all);
    EXPECT_EQ(b.size(), all.size());

    PageBuffer moved = std::move(b);
    EXPECT_EQ(moved.view(), all);
    EXPECT_EQ(b.size(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
    PageBuffer assigned;
    ASSERT_TRUE(assigned.append("old"));
    assigned = std::move(moved);
    EXPECT_EQ(assigned.view(), all);
}

TEST(PageBuffer, ReleaseDropsOnlyWholePagesInsideTheRange) {
    const std::size_t p = page();
    PageBuffer b;
    ASSERT_TRUE(b.reserve(4 * p));
    ASSERT_TRUE(b.append(std::string(4 * p, 'a')));
    // [p/2, 3p + p/2): only pages 1 and 2 lie wholly inside.
    b.release(p / 2, 3 * p + p / 2);
    const std::string_view v = b.view();
    EXPECT_EQ(v.substr(0, p), std::string(p, 'a'));
    EXPECT_EQ(v.substr(p, 2 * p), std::string(2 * p, '\0'));
    EXPECT_EQ(v.substr(3 * p), std::string(p, 'a'));
    EXPECT_EQ(b.size(), 4 * p);
    // Less than a page, or an empty range: nothing.
    b.release(3 * p + 1, 4 * p - 1);
    b.release(2 * p, 2 * p);
    EXPECT_EQ(b.view().substr(3 * p), std::string(p, 'a'));
    // The pages given back can be written again.
    b.data()[p] = 'z';
    EXPECT_EQ(b.view()[p], 'z');
}

TEST(PageBuffer, KeepsEveryByteAcrossTheRunsOfPagesMadeReady) {
    // Pieces of odd lengths across many runs of ready pages: into room
    // reserved at once, then past it as the room grows and moves, with read
    // parts given back on the way.
    const std::size_t p = page();
    const std::size_t reserved = 3 * PageBuffer::kReadyAhead + p / 3;
    PageBuffer b;
    ASSERT_TRUE(b.reserve(reserved));
    std::string all;
    std::size_t released_to = 0;
    for (std::size_t i = 0; all.size() < 5 * reserved; ++i) {
        std::string piece(1 + (i * 7919) % (3 * p), '\0');
        for (std::size_t k = 0; k < piece.size(); ++k) {
            piece[k] = static_cast<char>('a' + (all.size() + k) % 26);
        }
        ASSERT_TRUE(b.append(piece));
        all += piece;
        if (i % 50 == 49) {
            // The whole pages read so far go back and read as zero.
            const std::size_t to = all.size() - p;
            b.release(released_to, to);
            for (std::size_t k = (released_to + p - 1) / p * p; k < to / p * p; ++k) all[k] = '\0';
            released_to = to;
        }
    }
    ASSERT_EQ(b.size(), all.size());
    EXPECT_TRUE(b.view() == all);
}

}  // namespace
}  // namespace talmor
