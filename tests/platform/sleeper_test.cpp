// A thread's sleeper: what a park takes and in which order, its limits on
// both clocks, the wake of a parked owner by a post or a request, and
// exact counts of posts and requests against lost and stray wakes. The
// same cases run on both backends (posix: the word and a futex; win32: the
// word and an event); the test main prints which.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/platform_helpers.hpp"
#include "tavrin/platform/internal/sleeper.hpp"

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
    switch (e) {
        case park_end::posted:
            return "posted";
        case park_end::interruption:
            return "interruption";
        case park_end::limit_passed:
            return "limit passed";
        case park_end::ended:
            return "ended";
        case park_end::refused:
            return "refused";
    }
    return "?";
}

// A sleeper as a thread record holds one (its word and its event), and the
// interruption event a park may watch. A request is that event set, then
// a poke, as a post of an interruption request makes it.
struct test_sleeper {
    std::atomic<std::uint32_t> word{0};
    tp::handle event = nullptr;
    tp::sleeper s{word, event};
    owned_handle interruption{tp::create_event(false, false)};  // auto-reset, as a record's

    test_sleeper() {
        EXPECT_TRUE(s.ready());
        EXPECT_NE(interruption.get(), nullptr);
    }
    ~test_sleeper() { tp::close_handle(event); }
    test_sleeper(test_sleeper const&) = delete;
    test_sleeper& operator=(test_sleeper const&) = delete;

    void request() {
        tp::set_event(interruption.get());
        s.poke();
    }
    tp::handle watch(bool on) const { return on ? interruption.get() : nullptr; }
    bool parked() const { return (word.load() & tp::sleeper::parked_bit) != 0; }
    // The word without the poke bit (which only a watching posix park
    // takes out): the posts and `parked`.
    std::uint32_t posts_and_parked() const { return word.load() & ~tp::sleeper::poked_bit; }
};

// Posts and requests made before any park, then parks with a passed limit
// (one look each): posts come first, one each, and leave a request set; a
// request ends the first watching park, which takes its set, and none that
// does not watch; a request set without a poke (one a notify left pending)
// is seen too. Nothing stays parked.
TEST(Sleeper, ParkTakesWhatCameBeforeItInOrder) {
    struct step {
        bool watch;
        park_end expected;
    };
    struct {
        char const* name;
        int posts;
        bool request, poke;
        std::vector<step> parks;
        bool left_set;
    } const cases[] = {
        {"nothing",
         0,
         false,
         false,
         {{true, park_end::limit_passed}, {false, park_end::limit_passed}},
         false},
        {"two posts",
         2,
         false,
         false,
         {{false, park_end::posted}, {true, park_end::posted}, {true, park_end::limit_passed}},
         false},
        {"a request ends one watching park",
         0,
         true,
         true,
         {{false, park_end::limit_passed}, {true, park_end::interruption}, {true, park_end::limit_passed}},
         false},
        {"a request without its poke", 0, true, false, {{true, park_end::interruption}}, false},
        {"a poke without a request", 0, false, true, {{true, park_end::limit_passed}}, false},
        {"posts before a request",
         1,
         true,
         true,
         {{true, park_end::posted}, {true, park_end::interruption}, {false, park_end::limit_passed}},
         false},
        {"a post wins and leaves the request", 1, true, true, {{true, park_end::posted}}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test_sleeper t;
        for (int i = 0; i < c.posts; ++i)
            t.s.post();
        if (c.request) tp::set_event(t.interruption.get());
        if (c.poke) t.s.poke();
        for (step const& p : c.parks)
            EXPECT_STREQ(name_of(t.s.park(passed, t.watch(p.watch))), name_of(p.expected));
        EXPECT_EQ(t.posts_and_parked(), 0u);
        EXPECT_EQ(tp::wait_one(t.interruption.get(), 0) == 0, c.left_set);
    }
}

// A park with a limit and nothing to take ends when its clock reaches the
// limit, never before, and leaves the owner unparked; a poke without a
// request does not end a watching one.
TEST(Sleeper, ParkEndsAtItsLimitOnItsOwnClock) {
    for (clock_kind clock : {clock_kind::monotonic, clock_kind::utc}) {
        SCOPED_TRACE(clock == clock_kind::utc ? "utc" : "monotonic");
        test_sleeper t;
        tp::kernel_limit const limit = in_ms(clock, 30);
        t.s.poke();
        EXPECT_EQ(t.s.park(limit, t.watch(true)), park_end::limit_passed);
        EXPECT_LE(tp::ns_left(limit), 0);
        EXPECT_EQ(t.posts_and_parked(), 0u);
    }
}

// A parked owner is woken by a post, and by a request only when it
// watches: a request to one that does not watch leaves it asleep until its
// limit.
TEST(Sleeper, PostAndRequestWakeAParkedOwner) {
    struct {
        char const* name;
        bool post, watch;
        park_end expected;
    } const cases[] = {
        {"post", true, false, park_end::posted},
        {"post to a watching park", true, true, park_end::posted},
        {"request to a watching park", false, true, park_end::interruption},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test_sleeper t;
        std::atomic<int> ended{-1};
        std::thread owner([&] { ended = int(t.s.park(no_limit, t.watch(c.watch))); });
        ASSERT_TRUE(eventually([&] { return t.parked(); }));
        if (c.post)
            t.s.post();
        else
            t.request();
        owner.join();
        EXPECT_EQ(ended.load(), int(c.expected));
        EXPECT_EQ(t.posts_and_parked(), 0u);
    }
    test_sleeper t;
    std::atomic<int> ended{-1};
    std::thread owner([&] { ended = int(t.s.park(in_ms(clock_kind::monotonic, 300), nullptr)); });
    ASSERT_TRUE(eventually([&] { return t.parked(); }));
    t.request();
    owner.join();
    EXPECT_EQ(ended.load(), int(park_end::limit_passed));
}

// Requests race a watching owner: each is made as the owner goes to park
// again, and the park that ends for it takes the event's set, as a
// delivery's wait does. Every request ends exactly one park, none is
// lost (a park that ends at its generous limit), and none ends a park
// twice.
TEST(Sleeper, RequestIsNotLostWhenItRacesThePark) {
    int const rounds = scaled(20000, 1000);
    test_sleeper t;
    std::atomic<int> seen{0}, other{0};
    std::thread owner([&] {
        for (int i = 0; i < rounds && other.load() == 0; ++i) {
            tp::kernel_limit const generous = in_ms(clock_kind::monotonic, 10000);
            if (t.s.park(generous, t.watch(true)) == park_end::interruption) {
                seen.fetch_add(1);
            } else {
                other.fetch_add(1);
            }
        }
    });
    for (int i = 0; i < rounds && other.load() == 0; ++i) {
        while (seen.load() < i && other.load() == 0)
            std::this_thread::yield();
        t.request();
    }
    owner.join();
    ASSERT_EQ(other.load(), 0);
    EXPECT_EQ(seen.load(), rounds);
}

// A poster hands an owner one post at a time, each as the owner goes to
// park again, so that every post races the owner's move of `parked`;
// with a requester, requests that the owner does not watch come too. Every
// post is taken exactly once, no park ends for a request or for its
// generous limit (a lost wake), and the word ends with no post and not
// parked.
TEST(Sleeper, WakeIsNotLostWhenAPostRacesThePark) {
    int const rounds = scaled(20000, 2000);
    for (bool const pokes : {false, true}) {
        SCOPED_TRACE(pokes ? "with requests" : "posts alone");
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
                if (t.s.park(generous, nullptr) == park_end::posted && tp::ns_left(generous) > 0)
                    taken.fetch_add(1);
                else
                    other.fetch_add(1);
            }
        });
        std::thread poker([&] {
            start.arrive_and_wait();
            while (pokes && !done.load()) {
                t.request();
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
        EXPECT_EQ(t.posts_and_parked(), 0u);
        EXPECT_EQ(t.s.park(passed, nullptr), park_end::limit_passed);
    }
}

// A park that watches a thread (a join): the thread's end ends it, before
// a set interruption event and after a post; a running thread does not,
// nor does a poke; a value that is no open handle is refused at once,
// whatever else is there. The word is left as it was found, less
// the post taken.
TEST(Sleeper, ParkWatchingAThreadEndsWhenItHasEnded) {
    std::atomic<bool> release{false};
    auto hold = [&] { eventually([&] { return release.load(); }, 30000); };
    platform_thread running(&hold);
    auto nothing = [] {};
    platform_thread ended(&nothing);
    ASSERT_EQ(tp::wait_one(ended.handle(), 30000), 0u);
    struct {
        char const* name;
        tp::handle thread;
        bool post, request;
        park_end expected;
    } const cases[] = {
        {"ended", ended.handle(), false, false, park_end::ended},
        {"ended, with a request", ended.handle(), false, true, park_end::ended},
        {"ended, after a post", ended.handle(), true, false, park_end::posted},
        {"running", running.handle(), false, false, park_end::limit_passed},
        {"running, with a request", running.handle(), false, true, park_end::interruption},
        {"no handle at all", reinterpret_cast<tp::handle>(std::uintptr_t(0x7ffffff0)), false, true,
         park_end::refused},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test_sleeper t;
        if (c.post) t.s.post();
        if (c.request) t.request();
        std::uint32_t const before = t.posts_and_parked();
        EXPECT_STREQ(name_of(t.s.park(passed, t.watch(true), c.thread)), name_of(c.expected));
        EXPECT_EQ(t.posts_and_parked(),
                  c.expected == park_end::posted ? before - tp::sleeper::post_unit : before);
    }
    release = true;
}

// Owners parked on one thread without a limit, some watching a request
// too, are all woken by its end, each once; an owner that left before
// (its limit passed) is not touched by it. Bounded: the thread ends on its
// own after the owners parked.
TEST(Sleeper, ThreadEndWakesEveryOwnerParkedOnIt) {
    constexpr int owners = 6;
    std::atomic<bool> release{false};
    auto hold = [&] { eventually([&] { return release.load(); }, 30000); };
    platform_thread target(&hold);
    std::vector<std::unique_ptr<test_sleeper>> sleepers;
    for (int i = 0; i < owners + 1; ++i)
        sleepers.push_back(std::make_unique<test_sleeper>());
    std::atomic<int> woken{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < owners; ++i)
        threads.emplace_back([&, i] {
            park_end const e = sleepers[i]->s.park(no_limit, sleepers[i]->watch(i % 2 == 0), target.handle());
            (e == park_end::ended ? woken : wrong).fetch_add(1);
        });
    // One that leaves at its limit first, unlinking itself while others stay.
    EXPECT_EQ(sleepers[owners]->s.park(in_ms(clock_kind::monotonic, 20), nullptr, target.handle()),
              park_end::limit_passed);
    for (int i = 0; i < owners; ++i)
        ASSERT_TRUE(eventually([&] { return sleepers[i]->parked(); }));
    release = true;
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(woken.load(), owners);
    EXPECT_EQ(wrong.load(), 0);
    for (auto const& t : sleepers)
        EXPECT_EQ(t->posts_and_parked(), 0u);
}

}  // namespace
}  // namespace tavrin_test
