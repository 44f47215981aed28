/*
 * Flushes C++ and C output by hand before leaving through _exit, which would drop whatever stdio
 * still buffers.
 */
#include "common/platform/base/process_end.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace norva {

void EndProcess(int status) {
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace norva
