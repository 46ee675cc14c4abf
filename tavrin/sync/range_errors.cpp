// The misuse errors of the semaphores, the latch and the barrier, raised
// out of line so that their inline fast paths carry only a call.
#include <stdexcept>

#include "tavrin/errors/raise_error.hpp"
#include "tavrin/sync/barrier.hpp"
#include "tavrin/sync/latch.hpp"
#include "tavrin/sync/semaphore.hpp"

namespace tavrin::detail {

void raise_semaphore_range() { raise_error(std::invalid_argument("semaphore count out of range")); }
void raise_latch_range() { raise_error(std::invalid_argument("latch count out of range")); }
void raise_barrier_range() { raise_error(std::invalid_argument("barrier count out of range")); }

}  // namespace tavrin::detail
