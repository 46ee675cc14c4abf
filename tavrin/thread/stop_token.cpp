// Stop tokens of the library's threads, and stop tokens reaching the
// library's waits (see stop_token.hpp for what callers rely on).
#include "tavrin/thread/stop_token.hpp"

#include <cstring>

#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/platform/internal/sanitizer.hpp"
#include "tavrin/thread/internal/stop_state.hpp"
#include "tavrin/thread/thread.hpp"
#include "tavrin/wait/internal/interruption.hpp"

namespace tavrin {

namespace detail {

namespace {

// The standard library's stop state, as a ThreadSanitizer runtime in the
// process sees it. Its stop_requested(), request_stop() and a
// stop_callback's registration read and change the state's word with
// acquire and release, in the caller's code when that code is
// instrumented; done inside the library, the runtime sees them only if
// told. A std::stop_source and a std::stop_token are each one pointer to
// the state, whose stop bit is in one of its first two 32-bit words
// (libstdc++: the second, after the owners' count; libc++: the first):
// both are told.
template <class SourceOrToken>
char* stop_state_words(SourceOrToken const& s) noexcept {
    static_assert(sizeof(SourceOrToken) == sizeof(void*), "a stop source or token is one pointer");
    char* state = nullptr;
    // The pointer's bytes only: the object itself is neither copied nor changed.
    std::memcpy(&state, static_cast<void const*>(&s), sizeof state);
    return state;
}

// What the caller did is released at the state's words; an acquire there
// (stop_state_taken, or an instrumented caller's own look at the state)
// follows it.
void stop_state_released(std::stop_source const& source) noexcept {
    if (char* state = stop_state_words(source)) {
        platform::sanitizer::release(state);
        platform::sanitizer::release(state + sizeof(std::uint32_t));
    }
}

// The state as its maker left it, and every stop request released at it
// so far, come before what the caller does with a source or token of it.
thread_stop_state& stop_state_taken(thread_stop_state& state) noexcept {
    if (char* words = stop_state_words(state.source)) {
        platform::sanitizer::acquire(words);
        platform::sanitizer::acquire(words + sizeof(std::uint32_t));
    }
    return state;
}

// Requests stop on a thread's source, as source.request_stop() does,
// releasing the caller's past to a reader that sees the stop.
bool request_stop_on(std::stop_source& source) noexcept {
    stop_state_released(source);
    return source.request_stop();
}

// A stop request found in bit 0, applied to `source` by this thread on
// behalf of whoever set the bit (and released at the word before it did).
void stop_for_requester(thread_data_base& record, std::stop_source& source) noexcept {
    platform::sanitizer::acquire(&record.stop_word);
    (void)request_stop_on(source);
}

// The bits of thread_data_base::stop_word below the state's address.
constexpr std::uintptr_t stopped_before_state = 1;
constexpr std::uintptr_t interrupt_posts = 2;
constexpr std::uintptr_t flag_bits = stopped_before_state | interrupt_posts;

thread_stop_state* state_in(std::uintptr_t word) noexcept {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the stop word keeps the state's address as a number
    return static_cast<thread_stop_state*>(reinterpret_cast<stop_state_base*>(word & ~flag_bits));
}

// The one stop request of a record, whatever the route: the
// compare-and-set of the source's own state once a state is installed, of
// bit 0 before. True when this call made the stop, which then posts its
// interruption request (the state's callback, or this call when there is
// no state) unless an interrupt() said it posts (bit 1). False only once
// the stop is made: a state found with bit 0 is stopped here before the
// answer (its installer may not have come to it yet), and bit 0 without a
// state means no token exists yet; the first one made says stop. What the
// caller did is released at the word before bit 0 is set, so that a state
// stopped later on seeing the bit (stop_for_requester) orders it before
// its readers too.
bool request_stop_once(thread_data_base& record) noexcept {
    std::uintptr_t word = record.stop_word.load();
    for (;;) {
        if (thread_stop_state* state = state_in(word)) {
            if (word & stopped_before_state) {
                stop_for_requester(record, state->source);
                return false;
            }
            return request_stop_on(state->source);
        }
        if (word & stopped_before_state) return false;
        platform::sanitizer::release(&record.stop_word);
        if (record.stop_word.compare_exchange_weak(word, word | stopped_before_state)) {
            if ((word & interrupt_posts) == 0) post_interruption(record);
            return true;
        }
    }
}

}  // namespace

thread_stop_state::thread_stop_state(thread_data_base& record)
    : callback_(source.get_token(), on_stop{&record}) {}

// Runs once, on the thread that made the stop through the source. It posts
// the stop's interruption request unless the library posts it: a stop made
// before the state existed (bit 0) posted when it was made, and an
// interrupt() (bit 1) posts once its stop request has returned.
void thread_stop_state::on_stop::operator()() const noexcept {
    if ((record->stop_word.load() & flag_bits) == 0) post_interruption(*record);
}

// The record lives at least as long as the caller's reference; the state,
// once installed, as long as the record. Installing keeps the flag bits: a
// stop requested before finds the new source and stops it here, after the
// install, before the state is handed to anyone (the callback then sees
// bit 0 and posts nothing: that stop posted its interruption request
// itself). A state found installed with bit 0 is stopped here too: its
// installer may not have come to it yet, and a token handed out after the
// thread saw the interruption request must say stop.
thread_stop_state& stop_state_of(thread_data_base& record) {
    std::uintptr_t word = record.stop_word.load();
    if (thread_stop_state* installed = state_in(word)) {
        if (word & stopped_before_state) stop_for_requester(record, installed->source);
        return stop_state_taken(*installed);
    }
    thread_stop_state* made = new_on_raw_heap<thread_stop_state>(record);
    stop_state_released(made->source);
    auto const mine = reinterpret_cast<std::uintptr_t>(static_cast<stop_state_base*>(made));
    while (!record.stop_word.compare_exchange_weak(word, mine | (word & flag_bits))) {
        if (thread_stop_state* installed = state_in(word)) {
            made->~thread_stop_state();
            free_raw_heap_memory(made);
            if (word & stopped_before_state) stop_for_requester(record, installed->source);
            return stop_state_taken(*installed);
        }
    }
    if (word & stopped_before_state) stop_for_requester(record, made->source);
    return stop_state_taken(*made);
}

// Bit 1 first, so the callback of a stop made by any route from now on
// leaves the post to this call; then the stop, so a thread that sees the
// request finds its token stopped; then the post, one whoever made the
// stop.
void interrupt_and_request_stop(thread_data_base& record) noexcept {
    if ((record.stop_word.load() & interrupt_posts) == 0) record.stop_word.fetch_or(interrupt_posts);
    (void)request_stop_once(record);
    post_interruption(record);
}

bool request_stop_of(thread_data_base& record) noexcept { return request_stop_once(record); }

bool started_by_library(thread_data_base const& record) noexcept {
    return record.kernel_handle != platform::invalid_handle();
}

// The scope's claim: its token has stopped (the callback runs once, here
// or on the thread that made the stop). The claim is noted in the scope
// first: removing the callback waits for it, so the scope's end finds it.
void scope_poster::operator()() const noexcept {
    scope->claimed_.store(true, std::memory_order_release);
    claim_for_scope(*static_cast<thread_data_base*>(scope->record_));
}

}  // namespace detail

std::stop_source thread::get_stop_source() {
    intrusive_ptr<detail::thread_data_base> info = get_thread_info();
    if (!info) return std::stop_source(std::nostopstate);
    return detail::stop_state_of(*info).source;
}

std::stop_token thread::get_stop_token() const {
    intrusive_ptr<detail::thread_data_base> info = get_thread_info();
    if (!info) return std::stop_token();
    return detail::stop_state_of(*info).source.get_token();
}

bool thread::request_stop() {
    intrusive_ptr<detail::thread_data_base> info = get_thread_info();
    return info && detail::request_stop_of(*info);
}

namespace this_thread {

std::stop_token get_stop_token() {
    detail::thread_data_base* record = detail::current_thread_record();
    if (!record) return std::stop_token();
    if (detail::started_by_library(*record)) return detail::stop_state_of(*record).source.get_token();
    if (auto* scope = static_cast<interrupt_on_stop*>(record->stop_scope)) return scope->token();
    return std::stop_token();
}

namespace {

detail::thread_data_base& record_of(void* record) noexcept {
    return *static_cast<detail::thread_data_base*>(record);
}

}  // namespace

interrupt_on_stop::interrupt_on_stop(std::stop_token token, begin_tag)
    : record_(detail::current_or_adopted_record()),
      outer_(static_cast<interrupt_on_stop*>(record_of(record_).stop_scope)),
      token_(std::move(token)),
      foreign_(!detail::started_by_library(record_of(record_))),
      was_enabled_(record_of(record_).interrupt_enabled.load(std::memory_order_relaxed)),
      claimed_(false) {
    detail::thread_data_base& record = record_of(record_);
    if (foreign_) record.interrupt_enabled.store(true, std::memory_order_relaxed);
    record.stop_scope = this;
}

void interrupt_on_stop::end_scope() noexcept {
    detail::thread_data_base& record = record_of(record_);
    record.stop_scope = outer_;
    if (claimed_.load(std::memory_order_acquire)) detail::release_scope_claim(record);
    if (foreign_) record.interrupt_enabled.store(was_enabled_, std::memory_order_relaxed);
}

}  // namespace this_thread

}  // namespace tavrin
