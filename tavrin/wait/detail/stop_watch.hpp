// How a wait that must end on a stop of a caller's std::stop_token learns
// of the stop.
//
// Where std::stop_callback is sound, a watch registers `on_stop` on the
// token for its life: the callback runs once stop is requested (at once,
// in the constructor, when it was requested already), and the wait sleeps
// to its own limit. Where the run-time's std::stop_callback destructor can
// hang when it meets the callback running on another thread (mingw-w64's
// GCC 12 run-time waits there on a semaphore whose wake-up it can lose),
// a watch registers nothing, and each sleep of the wait is cut to a slice
// of 5 ms, after which the wait looks at the token again: a stop is then
// noticed within a slice.
//
//   stop_watch<F> watch(token, on_stop);
//   ... block(lock, watch.slice(limit)) ...
#pragma once

#include <optional>
#include <stop_token>

#include "tavrin/platform/detail/kernel.hpp"
#include "tavrin/time/ptime.hpp"
#include "tavrin/wait/detail/wait_limit.hpp"

namespace tavrin::detail {

template <class Callback>
class stop_watch {
public:
    // True where the watch registers no callback and the waits look at
    // the token after each slice instead.
    static constexpr bool polls = platform::stop_callback_may_hang;

    stop_watch(std::stop_token const& token, Callback on_stop) {
        if constexpr (!polls) callback_.emplace(token, std::move(on_stop));
    }
    stop_watch(stop_watch const&) = delete;
    stop_watch& operator=(stop_watch const&) = delete;

    // The limit of one sleep of a wait whose own limit is `limit`: that
    // limit itself, or where the watch polls the earlier of it and 5 ms
    // from now.
    wait_limit slice(wait_limit const& limit) const noexcept {
        if constexpr (polls) return earlier_of(limit, posix_time::milliseconds(5));
        return limit;
    }

private:
    struct none {};
    std::conditional_t<polls, none, std::optional<std::stop_callback<Callback>>> callback_;
};

}  // namespace tavrin::detail
