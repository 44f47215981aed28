// Puts a restaurant after a week of trade (week_site.h) into a database the back-end has migrated (it
// must not be running): `norva_bench_site [options] <database path>`. Used by the measurements of the
// built back-end (bench/pool_handoff.sh) and for a demonstration database a waiter can sell on.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "backend/platform/sqlite/open.h"
#include "bench/week_site.h"
#include "common/platform/base/strings.h"
#include "testing/silenced_logger.h"

namespace {

void Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--items N] [--checks N] [--open-orders N] [--lines N] <database path>\n"
               "  Seeds a paired restaurant after a week of trade into a database the back-end has migrated\n"
               "  (the back-end must not be running on it).\n"
               "  --items N        menu items (default 300)\n"
               "  --checks N       closed checks spread over the week (default 631)\n"
               "  --open-orders N  open orders, one per table (default 50)\n"
               "  --lines N        lines of each open order (default 6)\n",
               program);
}

// A count of 0 and more up to a bound that keeps the seed within minutes.
std::optional<int> Count(std::string_view text, int max) {
  auto n = norva::ParseInt64(text);
  if (!n || *n < 0 || *n > max) return std::nullopt;
  return static_cast<int>(*n);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace norva;
  bench::WeekSiteShape shape;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    int* target = nullptr;
    int max = 0;
    if (arg == "--items") {
      target = &shape.items, max = 10000;
    } else if (arg == "--checks") {
      target = &shape.closed_checks, max = 100000;
    } else if (arg == "--open-orders") {
      target = &shape.open_orders, max = 1000;
    } else if (arg == "--lines") {
      target = &shape.lines_per_open_order, max = 200;
    } else if (arg.starts_with('-') || !path.empty()) {
      Usage(argv[0]);
      return 2;
    } else {
      path = arg;
      continue;
    }
    std::optional<int> value = i + 1 < argc ? Count(argv[i + 1], max) : std::nullopt;
    if (!value) {
      Usage(argv[0]);
      return 2;
    }
    *target = *value;
    ++i;
  }
  if (path.empty() || shape.items < 1) {
    Usage(argv[0]);
    return 2;
  }
  auto db = sqlite::OpenWithDriver(path, nullptr);
  if (!db) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), db.error().message().c_str());
    return 1;
  }
  Status seeded;
  {
    const testkit::SilencedLogger silenced;  // the services' audit records
    seeded = bench::SeedWeekSite(Context::Background(), *db, shape);
  }
  (void)(*db)->Close();
  if (!seeded) {
    std::fprintf(stderr, "seed: %s\n", seeded.error().message().c_str());
    return 1;
  }
  return 0;
}
