// The recursive mutexes' timed wait and the errors of their misuse (the
// lock itself is inline, in tavrin/sync/recursive_mutex.hpp).
#include "tavrin/sync/recursive_mutex.hpp"

#include "tavrin/errors/raise_error.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/sync/internal/word_sleep.hpp"

namespace tavrin::detail {

bool recursive_word::lock_within(wait_limit limit) noexcept {
    return lock_within_following_utc(word_, limit);
}

void recursive_word::too_deep() { raise_error(lock_error()); }
void recursive_word::not_held() { raise_error(lock_error()); }

}  // namespace tavrin::detail
