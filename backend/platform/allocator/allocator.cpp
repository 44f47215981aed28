#include "backend/platform/allocator/allocator.h"

#include <malloc.h>

#include <mutex>

namespace norva::allocator {

void Configure() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Setting the thresholds also stops glibc from moving them by itself (it would raise the mapping
    // threshold past the sizes it has seen freed, and the trim threshold with it).
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedApartBytes));
    (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptOnTopBytes));
    (void)::mallopt(M_ARENA_MAX, kHeaps);
  });
}

void ReturnFreeMemory() { (void)::malloc_trim(0); }

}  // namespace norva::allocator
