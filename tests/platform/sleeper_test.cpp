// A thread's sleeper: what a park takes and in which order, its limits on
// both clocks, the wake of a parked owner by a post or a poke, and exact
// counts of posts against stray wakes. The same cases run on both backends
// (posix: the word and a futex; win32: the word and an event).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/platform_helpers.hpp"
#include "tavrin/platform/internal/sleeper.hpp"
#include "tavrin/testing/test_seams.hpp"

namespace tavrin_test {
namespace {

using tp::park_end;
using clock_kind = tp::kernel_limit::clock_kind;
using steady = std::chrono::steady_clock;

constexpr tp::kernel_limit no_limit{clock_kind::none, 0};
constexpr tp::kernel_limit passed{clock_kind::monotonic, 0};  // one look

tp::kernel_limit in_ms(clock_kind clock, std::int64_t ms) {
    std::int64_t const now = clock == clock_kind::utc ? tp::utc_ns() : tp::monotonic_ns();
    return {clock, now + ms * 1000000};
}

char const* name_of(park_end e) {
    return e == park_end::posted ? "posted" : e == park_end::poked ? "poked" : "limit passed";
}

// A sleeper as a thread record holds one: its word and its event.
struct test_sleeper {
    std::atomic<std::uint32_t> word{0};
    tp::handle event = nullptr;
    tp::sleeper s{word, event};

    test_sleeper() { EXPECT_TRUE(s.ready()); }
    ~test_sleeper() { tp::close_handle(event); }
    test_sleeper(test_sleeper const&) = delete;
    test_sleeper& operator=(test_sleeper const&) = delete;

    bool parked() const { return (word.load() & tp::sleeper::parked_bit) != 0; }
};

// Posts and pokes made before any park, then parks with a passed limit
// (one look each): posts come first, one each, pokes are one however
// many, a park that does not watch leaves them, and nothing stays parked.
TEST(Sleeper, ParkTakesWhatCameBeforeItInOrder) {
    struct step {
        bool watch;
        park_end expected;
    };
    struct {
        char const* name;
        int posts, pokes;
        std::vector<step> parks;
    } const cases[] = {
        {"nothing", 0, 0, {{true, park_end::limit_passed}, {false, park_end::limit_passed}}},
        {"two posts",
         2,
         0,
         {{false, park_end::posted}, {true, park_end::posted}, {true, park_end::limit_passed}}},
        {"two pokes are one", 0, 2, {{true, park_end::poked}, {true, park_end::limit_passed}}},
        {"a poke waits for a watching park",
         0,
         1,
         {{false, park_end::limit_passed}, {false, park_end::limit_passed}, {true, park_end::poked}}},
        {"posts before pokes",
         1,
         1,
         {{true, park_end::posted}, {true, park_end::poked}, {true, park_end::limit_passed}}},
    };
    std::printf("backend: %s\n", tp::testing::backend_name());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test_sleeper t;
        for (int i = 0; i < c.posts; ++i)
            t.s.post();
        for (int i = 0; i < c.pokes; ++i)
            t.s.poke();
        for (step const& p : c.parks)
            EXPECT_STREQ(name_of(t.s.park(passed, p.watch)), name_of(p.expected));
        EXPECT_EQ(t.word.load(), 0u);
    }
}

// A park with a limit and nothing to take ends when its clock reaches the
// limit, never before, and leaves the owner unparked.
TEST(Sleeper, ParkEndsAtItsLimitOnItsOwnClock) {
    for (clock_kind clock : {clock_kind::monotonic, clock_kind::utc}) {
        SCOPED_TRACE(clock == clock_kind::utc ? "utc" : "monotonic");
        test_sleeper t;
        tp::kernel_limit const limit = in_ms(clock, 30);
        t.s.poke();  // not watched: no end
        EXPECT_EQ(t.s.park(limit, false), park_end::limit_passed);
        EXPECT_LE(tp::ns_left(limit), 0);
        EXPECT_EQ(t.word.load(), tp::sleeper::poked_bit);
    }
}

// A parked owner is woken by a post, and by a poke only when it watches:
// an unwatched poke leaves it asleep until its limit, with the poke kept.
TEST(Sleeper, PostAndWatchedPokeWakeAParkedOwner) {
    struct {
        char const* name;
        bool post, watch;
        park_end expected;
    } const cases[] = {
        {"post", true, false, park_end::posted},
        {"post to a watching park", true, true, park_end::posted},
        {"poke to a watching park", false, true, park_end::poked},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test_sleeper t;
        std::atomic<int> ended{-1};
        std::thread owner([&] { ended = int(t.s.park(no_limit, c.watch)); });
        ASSERT_TRUE(eventually([&] { return t.parked(); }));
        if (c.post)
            t.s.post();
        else
            t.s.poke();
        owner.join();
        EXPECT_EQ(ended.load(), int(c.expected));
        EXPECT_EQ(t.word.load(), 0u);
    }
    test_sleeper t;
    std::atomic<int> ended{-1};
    std::thread owner([&] { ended = int(t.s.park(in_ms(clock_kind::monotonic, 300), false)); });
    ASSERT_TRUE(eventually([&] { return t.parked(); }));
    t.s.poke();
    owner.join();
    EXPECT_EQ(ended.load(), int(park_end::limit_passed));
    EXPECT_EQ(t.word.load(), tp::sleeper::poked_bit);
}

// A poster hands an owner one post at a time, each as the owner goes to
// park again, so that every post races the owner's move of `parked`;
// with a poker, pokes the owner does not watch come too, each one a wake
// for nothing. Every post is taken exactly once, no park ends for a poke
// or for its generous limit (a lost wake), and the word ends empty but for
// the poke.
TEST(Sleeper, WakeIsNotLostWhenAPostRacesThePark) {
    int const rounds = scaled(20000, 2000);
    for (bool const pokes : {false, true}) {
        SCOPED_TRACE(pokes ? "with pokes" : "posts alone");
        test_sleeper t;
        start_line start(3);
        std::atomic<int> taken{0};
        std::atomic<int> other{0};  // parks that ended otherwise: the first ends the round
        std::atomic<bool> done{false};
        std::thread owner([&] {
            start.arrive_and_wait();
            for (int i = 0; i < rounds && other.load() == 0; ++i) {
                tp::kernel_limit const generous = in_ms(clock_kind::monotonic, 10000);
                // A post found only once the limit passed was a lost wake.
                if (t.s.park(generous, false) == park_end::posted && tp::ns_left(generous) > 0)
                    taken.fetch_add(1);
                else
                    other.fetch_add(1);
            }
        });
        std::thread poker([&] {
            start.arrive_and_wait();
            while (pokes && !done.load()) {
                t.s.poke();
                std::this_thread::yield();
            }
        });
        start.arrive_and_wait();
        for (int i = 0; i < rounds && other.load() == 0; ++i) {
            while (taken.load() < i && other.load() == 0)
                std::this_thread::yield();
            t.s.post();
        }
        owner.join();
        done = true;
        poker.join();
        ASSERT_EQ(other.load(), 0);
        EXPECT_EQ(taken.load(), rounds);
        EXPECT_EQ(t.word.load() & ~tp::sleeper::poked_bit, 0u);
        EXPECT_EQ(t.s.park(passed, false), park_end::limit_passed);
    }
}

}  // namespace
}  // namespace tavrin_test
