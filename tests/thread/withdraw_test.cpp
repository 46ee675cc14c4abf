// Withdrawing a request of the thread's own (what an interrupt_on_stop
// scope does with its undelivered stop), against posts of other threads
// caught at each step of their protocol.
#include <gtest/gtest.h>

#include <atomic>

#include "support/leak_check.hpp"
#include "tavrin/context/internal/testing.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/thread/thread.hpp"
#include "tavrin/wait/internal/interruption.hpp"

namespace {

namespace detail = tavrin::detail;
namespace platform = tavrin::platform;

TEST(WithdrawOwnRequest, WithdrawsOnlyTheClaimedRequest) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    // What another thread's post has done when the owner withdraws.
    enum class other { none, counted, set_not_yet_counted };
    struct row {
        other post;
        bool pending_after;
    } const rows[] = {
        {other::none, false},
        {other::counted, true},
        // Caught between its set and its count, with the post lock held:
        // the withdraw waits for it, so its set is not wiped.
        {other::set_not_yet_counted, true},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.post));
        std::atomic<bool> pending_after{!r.pending_after};
        std::atomic<detail::thread_data_base*> owner{nullptr};
        std::atomic<bool> claimed{false}, set_made{false};
        tavrin::thread t([&] {
            detail::thread_data_base& own = *detail::testing::current_record();
            std::uint32_t const claim = detail::post_interruption(own) + 1;
            if (r.post == other::counted) (void)detail::post_interruption(own);
            owner = &own;
            claimed = true;
            if (r.post == other::set_not_yet_counted)
                while (!set_made)
                    tavrin::this_thread::yield();
            detail::withdraw_own_request(own, claim);
            pending_after = tavrin::this_thread::interruption_requested();
        });
        if (r.post == other::set_not_yet_counted) {
            while (!claimed)
                tavrin::this_thread::yield();
            detail::thread_data_base& own = *owner.load();
            while (own.post_lock.exchange(1) != 0)
                tavrin::this_thread::yield();
            platform::set_event(own.interrupt_event);
            set_made = true;
            // Let the owner reach its withdraw before the count comes.
            tavrin::this_thread::sleep(tavrin::posix_time::milliseconds(20));
            own.interrupt_generation.fetch_add(1);
            own.post_lock.store(0);
        }
        t.join();
        EXPECT_EQ(pending_after, r.pending_after);
    }
#endif
}

}  // namespace
