// The process's table of parking buckets and the two sides of a park (see
// detail/parking.hpp for the handshake).
#include "tavrin/sync/detail/parking.hpp"

#include <cstdint>

#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/core/internal/record_sleeper.hpp"
#include "tavrin/errors/raise_error.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/sync/internal/waiter_buckets.hpp"
#include "tavrin/wait/internal/interruption.hpp"

namespace tavrin::detail {

namespace {

// A parked waiter's entry, on its stack for the length of its park. `word`
// and `record` are fixed; the rest change under the bucket's lock, and
// `relay` is written by the waker that chose the entry before it posts
// anything (read by the entry's waiter after its own post).
struct waiter {
    void const* word;
    thread_data_base* record;
    waiter* next = nullptr;
    waiter* relay[2] = {nullptr, nullptr};
    bool linked = false;
};

// A bucket of the parking table of waiter lists.
struct bucket : waiter_bucket<waiter> {
    // Unlinks `w`; true when another entry of its word is still linked.
    bool unlink(waiter& w) noexcept {
        bool others = false;
        waiter* prev = nullptr;
        for (waiter* at = head; at;) {
            waiter* const next = at->next;
            if (at == &w)
                unlink_after(prev, w);
            else {
                others = others || at->word == w.word;
                prev = at;
            }
            at = next;
        }
        return others;
    }
    std::ptrdiff_t count_of(void const* word) const noexcept {
        std::ptrdiff_t n = 0;
        for (waiter* at = head; at; at = at->next)
            n += at->word == word;
        return n;
    }
};

constinit waiter_table<bucket> table;

bucket& bucket_of(void const* word) noexcept { return table.of(word); }

// Posts a chosen entry's sleeper and drops the reference to its record
// that the waker took. The record is read first: the entry may be gone as
// soon as its waiter took the post.
void post_to(waiter& w) noexcept {
    thread_data_base* const record = w.record;
    sleeper_of(*record).post();
    release_record(record);
}

// A chosen waiter's duty once it took its post: the entries below it in
// the waker's tree, read before the first post.
void relay(waiter& self) noexcept {
    waiter* const first = self.relay[0];
    waiter* const second = self.relay[1];
    if (first) post_to(*first);
    if (second) post_to(*second);
}

// The look before a park: rounds of a yield and a few pauses. The yields
// let a partner that shares this processor run (a thread just woken is
// often put where its waker runs); the pauses catch one that runs
// elsewhere and answers within a microsecond or so. All of it takes some
// microseconds on current processors.
constexpr std::uint32_t look_pauses = 16;  // each round
constexpr int look_rounds = 8;

// The threads of the process inside a look. The pauses are left out when
// the look would not leave a processor to the threads it waits for (a
// crowd waiting on a barrier, many acquirers): there only the yields help.
constinit std::atomic<unsigned> looking{0};

unsigned processors() noexcept {
    static unsigned const n = platform::usable_processor_count();  // read once, a kernel call
    return n;
}

// One try of `take` on `word` outside the lock: true when the wait may end
// (what it takes taken).
bool try_take(std::atomic<std::ptrdiff_t>& word, park_take take, std::ptrdiff_t arg) noexcept {
    std::ptrdiff_t seen = word.load(std::memory_order_acquire);
    for (;;) {
        std::ptrdiff_t next = 0;
        if (!take(seen, arg, next)) return false;
        if (next == seen) return true;
        if (word.compare_exchange_weak(seen, next, std::memory_order_acquire, std::memory_order_acquire))
            return true;
    }
}

// Looks at `word` before a park; true when the wait may end (what it
// takes taken). A round first gives the processor up, except the first
// where a yield is slow (platform::yield_in_look). The pauses of a round stop once sleepers of
// the word are linked (bit 0): those were woken by nobody yet, so the
// partner has not come.
bool look(std::atomic<std::ptrdiff_t>& word, park_take take, std::ptrdiff_t arg) noexcept {
    unsigned const others = looking.fetch_add(1, std::memory_order_relaxed);
    struct leave {
        ~leave() { looking.fetch_sub(1, std::memory_order_relaxed); }
    } const on_exit;
    std::uint32_t const pauses = others + 1 < processors() ? look_pauses : 0;
    std::ptrdiff_t next = 0;
    for (int r = 0; r < look_rounds; ++r) {
        platform::yield_in_look(r);
        for (std::uint32_t i = pauses; i > 0; --i) {
            std::ptrdiff_t const seen = word.load(std::memory_order_relaxed);
            if (take(seen, arg, next)) {
                if (try_take(word, take, arg)) return true;
            } else if ((seen & 1) != 0) {
                break;
            }
            platform::spin_pause();
        }
        if (try_take(word, take, arg)) return true;
    }
    return false;
}

// Under `b`'s lock: takes what the wait is for (true), or sets bit 0 and
// links `self` (false).
bool take_or_link(bucket& b, std::atomic<std::ptrdiff_t>& word, park_take take, std::ptrdiff_t arg,
                  waiter& self) noexcept {
    b.acquire();
    std::ptrdiff_t seen = word.load(std::memory_order_acquire);
    for (;;) {
        std::ptrdiff_t next = 0;
        if (take(seen, arg, next)) {
            if (next == seen || word.compare_exchange_weak(seen, next, std::memory_order_acquire,
                                                           std::memory_order_acquire)) {
                b.release();
                return true;
            }
        } else if ((seen & 1) != 0 || word.compare_exchange_weak(seen, seen | 1, std::memory_order_acquire,
                                                                 std::memory_order_acquire)) {
            break;
        }
    }
    b.link(self);
    b.release();
    return false;
}

// After a park that ended without a post (its limit, a request): true when
// the entry was still linked and has left (clearing bit 0 when it was the
// word's last); false when a waker chose it meanwhile, whose post has then
// been taken and relayed.
bool leave(bucket& b, std::atomic<std::ptrdiff_t>& word, waiter& self, platform::sleeper sleeper) noexcept {
    b.acquire();
    bool const chosen = !self.linked;
    // The entry's word is alive: its thread is still inside the wait.
    if (!chosen && !b.unlink(self)) word.fetch_and(~std::ptrdiff_t(1), std::memory_order_relaxed);
    b.release();
    if (!chosen) return true;
    while (sleeper.park(wait_limit::none().kernel(), nullptr) != platform::park_end::posted) {
    }
    relay(self);
    return false;
}

}  // namespace

bool park_on(wait_kind kind, std::atomic<std::ptrdiff_t>& word, park_take take, std::ptrdiff_t arg,
             wait_limit const* limit_or_none) {
    wait_limit const limit = limit_or_none ? utc_clock_checked(*limit_or_none) : wait_limit::none();
    bool const limited = !limit.is_none();
    if (limited && platform::ns_left(limit.kernel()) <= 0) return try_take(word, take, arg);
    thread_data_base* const record = current_or_adopted_record();
    platform::sleeper sleeper = sleeper_of(*record);
    if (!sleeper.ready()) raise_error(thread_resource_error());
    if (look(word, take, arg)) return true;

    wait_note const note(kind, &word, limit);
    bucket& b = bucket_of(&word);
    waiter self{&word, record};
    platform::handle const watch = record->interrupt_enabled ? record->interrupt_event : nullptr;
    for (;;) {
        if (take_or_link(b, word, take, arg, self)) return true;
        // What ended the park decides the wait. A post is a waker's choice:
        // the entry was unlinked and the word changed for it. Otherwise the
        // entry leaves, unless a waker chose it meanwhile: its post is on
        // the way and is waited for, and the choice wins over the limit and
        // the request (which stays pending) when what it woke for is there.
        platform::park_end const end = sleeper.park(limit.kernel(), watch);
        if (end != platform::park_end::posted) {
            if (!leave(b, word, self, sleeper) && try_take(word, take, arg)) return true;
            if (end == platform::park_end::interruption) deliver_interruption(*record);
            return false;
        }
        relay(self);
        // A semaphore's unit may have gone to a thread that came by (the
        // units are counted in the word, not handed over): then the wait
        // goes on, within its limit.
        if (try_take(word, take, arg)) return true;
        if (limited && platform::ns_left(limit.kernel()) <= 0) return false;
    }
}

wake_end wake_parked(std::atomic<std::ptrdiff_t>& word, park_decide decide, std::ptrdiff_t arg) noexcept {
    bucket& b = bucket_of(&word);
    b.acquire();
    std::ptrdiff_t const parked = b.count_of(&word);
    std::ptrdiff_t ready = 0;
    std::ptrdiff_t seen = word.load(std::memory_order_relaxed);
    for (;;) {
        if ((seen & 1) == 0) {
            b.release();
            return wake_end::again;
        }
        parked_change change{};
        if (!decide(seen, parked, arg, change)) {
            b.release();
            return wake_end::refused;
        }
        ready = change.ready < parked ? change.ready : parked;
        std::ptrdiff_t const next = (change.next & ~std::ptrdiff_t(1)) | (ready < parked ? 1 : 0);
        // acq_rel: what the earlier changes of the word released (a latch's
        // other count-downs) reaches the waiters through this thread's posts.
        if (word.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_relaxed))
            break;
    }
    // The last touch of the object. The chosen entries, oldest first, as a
    // binary tree through `relay`: the i-th posts the (2i+1)-th and the
    // (2i+2)-th; `parent` is the first whose relay has a free place.
    waiter* root = nullptr;
    waiter* last = nullptr;
    waiter* parent = nullptr;
    unsigned place = 0;
    waiter* prev = nullptr;
    for (waiter* at = b.head; at && ready > 0;) {
        waiter* const next = at->next;
        if (at->word != &word) {
            prev = at;
            at = next;
            continue;
        }
        b.unlink_after(prev, *at);
        --ready;
        // Its thread waits for the post, so its record is there to be
        // referenced; the reference goes with the post.
        retain_record(at->record);
        at->relay[0] = at->relay[1] = nullptr;
        at->next = nullptr;
        if (!root) {
            root = parent = at;
        } else {
            last->next = at;  // the order chosen, to find the next parent
            parent->relay[place] = at;
            if (++place == 2) {
                place = 0;
                parent = parent->next;
            }
        }
        last = at;
        at = next;
    }
    b.release();
    if (root) post_to(*root);  // `root` may be gone from here on
    return wake_end::changed;
}

}  // namespace tavrin::detail
