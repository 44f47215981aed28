#pragma once
// What the process holds in memory (its resident set), for tests and measurements of memory use.

#include <unistd.h>

#include <cstdio>

namespace norva::testing {

// The resident set of the calling process in MiB, 0 when it cannot be read.
inline double ResidentMiB() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0;
  long resident = 0;
  const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

}  // namespace norva::testing
