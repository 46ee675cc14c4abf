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
    enum class other { none, set_not_counted, counted };
    struct row {
        other post;
        bool pending_after;
    } const rows[] = {
        {other::none, false},
        {other::set_not_counted, true},  // the reset must not wipe its set
        {other::counted, true},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.post));
        bool pending_after = !r.pending_after;
        tavrin::thread t([&] {
            detail::thread_data_base& own = *detail::testing::current_record();
            std::uint32_t const claimed = detail::post_interruption(own) + 1;
            if (r.post == other::set_not_counted) {
                own.posts_in_flight.fetch_add(1);
                platform::set_event(own.interrupt_event);
            }
            if (r.post == other::counted) (void)detail::post_interruption(own);
            detail::withdraw_own_request(own, claimed);
            if (r.post == other::set_not_counted) {
                own.interrupt_generation.fetch_add(1);
                own.posts_in_flight.fetch_sub(1);
            }
            pending_after = tavrin::this_thread::interruption_requested();
        });
        t.join();
        EXPECT_EQ(pending_after, r.pending_after);
    }
#endif
}

}  // namespace
