#pragma once
// The paired site that the HTTP measurements of the running back-end use: restaurant rest-1, node-1,
// operator emp-1 with PIN 4821 on client device pos-1, the permission of the floor-plan listing and
// four floor plans of rest-1 (three active). It goes into a migrated database while no back-end runs.

#include <string>

#include "testing/pin_hash.h"
#include "testing/site.h"

namespace norva::bench {

inline constexpr char kBenchPIN[] = "4821";

// The four floor plans of the measured floor-plan route, three of them active.
inline constexpr char kBenchFloorPlansSQL[] =
    "INSERT INTO floor_plans (id, restaurant_id, name, active, created_at, updated_at) VALUES "
    "('fp-1', 'rest-1', 'Hall', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('fp-2', 'rest-1', 'Terrace', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('fp-3', 'rest-1', 'Bar', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('fp-4', 'rest-1', 'Garden', 0, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');";

inline std::string BenchSiteSQL() {
  return std::string(testkit::kSiteSeedSQL) + testkit::kPairedNodeSQL + testkit::kSyncProducerSQL +
         testkit::GrantSQL({"pos.floor.view"}) + ";" + kBenchFloorPlansSQL + "UPDATE employees SET pin_hash = '" +
         testkit::TestPINHash(kBenchPIN) + "';";
}

}  // namespace norva::bench
