// Puts the paired site of bench_site.h into a database the back-end has migrated (it must not be
// running): `norva_bench_site <database path>`. Used by the measurements of the built back-end
// (bench/pool_handoff.sh).

#include <cstdio>

#include "backend/platform/sqlite/open.h"
#include "bench/bench_site.h"

int main(int argc, char** argv) {
  using namespace norva;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <database path>\n", argv[0]);
    return 2;
  }
  auto db = sqlite::OpenWithDriver(argv[1], nullptr);
  if (!db) {
    std::fprintf(stderr, "open %s: %s\n", argv[1], db.error().message().c_str());
    return 1;
  }
  auto seeded = (*db)->ExecContext(Context::Background(), bench::BenchSiteSQL());
  (void)(*db)->Close();
  if (!seeded) {
    std::fprintf(stderr, "seed: %s\n", seeded.error().message().c_str());
    return 1;
  }
  return 0;
}
