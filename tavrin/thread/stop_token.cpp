// Stop tokens of the library's threads, and stop tokens reaching the
// library's waits (see stop_token.hpp for what callers rely on).
#include "tavrin/thread/stop_token.hpp"

#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/thread/internal/stop_state.hpp"
#include "tavrin/thread/thread.hpp"
#include "tavrin/wait/internal/interruption.hpp"

namespace tavrin {

namespace detail {

namespace {

thread_stop_state* state_in(std::uintptr_t word) noexcept {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the stop word keeps the state's address as a number
    return static_cast<thread_stop_state*>(reinterpret_cast<stop_state_base*>(word & ~std::uintptr_t(1)));
}

}  // namespace

thread_stop_state::thread_stop_state(thread_data_base& record)
    : callback_(source.get_token(), on_stop{&record}) {}

// Runs once, on the thread that first requests stop on the source. When
// the library made that request (bit 0 already set) it has posted, or
// will not post (a request applied at install), by itself.
void thread_stop_state::on_stop::operator()() const noexcept {
    if ((record->stop_word.fetch_or(1) & 1) == 0) post_interruption(*record);
}

// The record lives at least as long as the caller's reference; the state,
// once installed, as long as the record. Installing keeps bit 0: a stop
// requested before finds the new source and stops it here, after the
// install (the callback then sees bit 0 and posts nothing: that stop
// posted its interruption request itself). A state found installed is
// stopped here too when bit 0 is set: its installer, or the thread that
// set the bit, may not have come to it yet, and a token handed out after
// the thread saw the interruption request must say stop.
thread_stop_state& stop_state_of(thread_data_base& record) {
    std::uintptr_t word = record.stop_word.load();
    if (thread_stop_state* installed = state_in(word)) {
        if (word & 1) installed->source.request_stop();
        return *installed;
    }
    thread_stop_state* made = new_on_raw_heap<thread_stop_state>(record);
    auto const mine = reinterpret_cast<std::uintptr_t>(static_cast<stop_state_base*>(made));
    while (!record.stop_word.compare_exchange_weak(word, mine | (word & 1))) {
        if (thread_stop_state* installed = state_in(word)) {
            made->~thread_stop_state();
            free_raw_heap_memory(made);
            if (word & 1) installed->source.request_stop();
            return *installed;
        }
    }
    if (word & 1) made->source.request_stop();
    return *made;
}

// Bit 0 first: a state installed after it finds the bit and stops itself;
// one installed before is found in `word` and stopped here, before the
// interruption request is posted, so a thread that sees the request finds
// its token stopped.
void interrupt_and_request_stop(thread_data_base& record) noexcept {
    std::uintptr_t const word = record.stop_word.fetch_or(1);
    if ((word & 1) == 0)
        if (thread_stop_state* state = state_in(word)) state->source.request_stop();
    post_interruption(record);
}

bool request_stop_of(thread_data_base& record) noexcept {
    std::uintptr_t const word = record.stop_word.fetch_or(1);
    if (word & 1) return false;
    if (thread_stop_state* state = state_in(word)) state->source.request_stop();
    post_interruption(record);
    return true;
}

bool started_by_library(thread_data_base const& record) noexcept {
    return record.kernel_handle != platform::invalid_handle();
}

// The scope claims its request when it was the only one pending: none was
// pending at the poll, and no post counted itself between the load before
// the poll and this post's increment (a post counted later makes the
// generation differ from the claimed one, so withdrawing leaves it alone).
void scope_poster::operator()() const noexcept {
    thread_data_base& record = *static_cast<thread_data_base*>(scope->record_);
    std::uint32_t const before = record.interrupt_generation.load();
    bool const pending = request_pending(record);
    std::uint32_t const posted = post_interruption(record);
    if (!pending && posted == before) {
        scope->claimed_generation_ = posted + 1;
        scope->claimed_.store(true, std::memory_order_release);
    }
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

// The callback is registered last, once the scope is in place: it may run
// at once, here, when the token has already been asked to stop.
interrupt_on_stop::interrupt_on_stop(std::stop_token token)
    : record_(detail::current_or_adopted_record()),
      outer_(static_cast<interrupt_on_stop*>(record_of(record_).stop_scope)),
      token_(std::move(token)),
      foreign_(!detail::started_by_library(record_of(record_))),
      was_enabled_(record_of(record_).interrupt_enabled.load(std::memory_order_relaxed)),
      claimed_generation_(0),
      claimed_(false) {
    detail::thread_data_base& record = record_of(record_);
    if (foreign_) record.interrupt_enabled.store(true, std::memory_order_relaxed);
    record.stop_scope = this;
    callback_.emplace(token_, detail::scope_poster{this});
}

// Removing the callback waits for one running on another thread, so the
// claim below is final.
interrupt_on_stop::~interrupt_on_stop() {
    callback_.reset();
    detail::thread_data_base& record = record_of(record_);
    record.stop_scope = outer_;
    if (claimed_.load(std::memory_order_acquire)) detail::withdraw_own_request(record, claimed_generation_);
    if (foreign_) record.interrupt_enabled.store(was_enabled_, std::memory_order_relaxed);
}

}  // namespace this_thread

}  // namespace tavrin
