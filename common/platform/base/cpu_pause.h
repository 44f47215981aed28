#pragma once
// One pause of a busy-wait loop: tells the core that the thread is spinning, so that it saves power,
// leaves the pipeline to its sibling hyper-thread and does not mispredict the loop's exit. x86 has its
// PAUSE instruction and Arm its YIELD hint; elsewhere the pause is only a compiler barrier, which keeps
// the loop's load of the watched flag from being hoisted and costs nothing.

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace norva {

inline void CpuPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__) || (defined(__arm__) && __ARM_ARCH >= 7)
  asm volatile("yield" ::: "memory");
#else
  asm volatile("" ::: "memory");
#endif
}

}  // namespace norva
