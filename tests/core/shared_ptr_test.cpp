// The small shared-ownership pointer that holds storage cleanups: its
// counts, the order of the block's two releases, and sharing across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tavrin/thread/thread.hpp"

namespace {

using tavrin::detail::counter_block;
using tavrin::detail::shared_ptr;

struct target {
    int value = 7;
};

// A block that records its releases instead of freeing anything.
struct recording_block final : counter_block {
    // Atomic, because the last share may be dropped on any of the threads in the tests below.
    std::atomic<int> owned_released{0};
    std::atomic<int> block_released{0};
    std::atomic<int> order_errors{0};
    void release_owned() noexcept override { ++owned_released; }
    void release_block() noexcept override {
        // The block may go only after exactly one release of the object. A block released first
        // finds 0 here and counts as an order error.
        if (owned_released.load() != 1) ++order_errors;
        ++block_released;
    }
};

TEST(SharedPtr, LastStrongShareReleasesTheObjectThenTheBlock) {
    target t;
    recording_block block;
    {
        // Both `t` and `block` are on the stack and declared outside this scope, so they outlive
        // every pointer. That works only because recording_block frees nothing.
        shared_ptr<target> a(&t, &block);  // takes the block's first share
        shared_ptr<target> b = a;  // NOLINT(performance-unnecessary-copy-initialization): a second share
        shared_ptr<target> c;
        // Assigning to an empty pointer drops nothing and adds one share: a, b and c make 3.
        c = b;
        EXPECT_EQ(block.strong_count.load(), 3);
        shared_ptr<target>& same = c;
        c = same;  // self-assignment leaves the shares as they were
        EXPECT_EQ(block.strong_count.load(), 3);
        // The move hands over c's share, so the count stays 3, now held by a, b and d.
        shared_ptr<target> d(std::move(c));
        EXPECT_FALSE(c);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
        EXPECT_EQ(block.strong_count.load(), 3);
        EXPECT_EQ(d->value, 7);
        EXPECT_EQ(block.owned_released.load(), 0);
    }
    EXPECT_EQ(block.strong_count.load(), 0);
    EXPECT_EQ(block.owned_released.load(), 1);
    EXPECT_EQ(block.block_released.load(), 1);
    EXPECT_EQ(block.order_errors.load(), 0);
}

TEST(SharedPtr, ExtraWeakShareKeepsTheBlockAfterTheObjectIsReleased) {
    target t;
    recording_block block;
    block.weak_count.fetch_add(1);  // someone else watches the block
    { shared_ptr<target> a(&t, &block); }
    // The object goes with the last strong share, but the block stays: the weak count ends at 1,
    // the share added by hand above.
    EXPECT_EQ(block.owned_released.load(), 1);
    EXPECT_EQ(block.block_released.load(), 0);
    EXPECT_EQ(block.weak_count.load(), 1);
}

TEST(SharedPtr, SharesDroppedOnManyThreadsReleaseOnce) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || defined(_WIN32) || \
    defined(TAVRIN_TEST_EMULATED)
    constexpr int rounds = 20;
#else
    constexpr int rounds = 200;
#endif
    constexpr int threads = 4;
    for (int round = 0; round < rounds; ++round) {
        target t;
        recording_block block;
        std::vector<std::thread> pool;
        {
            // This pointer goes at the closing brace while the threads may still be running, so
            // the last share can be dropped on any of them. The block itself lives until after the
            // joins.
            shared_ptr<target> origin(&t, &block);
            for (int i = 0; i < threads; ++i) {
                // Every thread works on its own pointer object; only the counts in the block are
                // shared.
                pool.emplace_back([copy = origin]() mutable {
                    for (int n = 0; n < 50; ++n) {
                        // Each pass adds a share, swaps it for the one `copy` held, and drops one,
                        // so a thread ends every pass with the single share it started with.
                        shared_ptr<target> more = copy;
                        copy = more;
                    }
                });
            }
        }
        for (auto& p : pool)
            p.join();
        ASSERT_EQ(block.owned_released.load(), 1);
        ASSERT_EQ(block.block_released.load(), 1);
        ASSERT_EQ(block.order_errors.load(), 0);
    }
}

TEST(SharedPtr, PlainPointerIsDeletedWithTheLastShare) {
    static int deleted;
    // A static keeps its value if the test is run again in the same process, so it is set back
    // here.
    deleted = 0;
    struct counted {
        ~counted() { ++deleted; }
    };
    {
        // Given only a plain pointer, the shared_ptr supplies its own counter block, which deletes
        // the object.
        shared_ptr<counted> a(new counted);
        shared_ptr<counted> b = a;
        a.reset();
        EXPECT_EQ(deleted, 0);
    }
    EXPECT_EQ(deleted, 1);
    // A null plain pointer gets no counter block at all, so there is nothing to count or release.
    shared_ptr<counted> empty(static_cast<counted*>(nullptr));
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.block(), nullptr);
}

}  // namespace
