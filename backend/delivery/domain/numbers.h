#pragma once
// Spending number blocks: how many numbers a block has left, the numbering period a block belongs to
// now, and what the current period still holds (the need that decides when the node asks the cloud
// for another block).

#include <cstdint>
#include <string>
#include <vector>

#include "backend/delivery/domain/delivery.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace date {
class time_zone;
}

namespace norva::delivery {

// ToSeq - NextSeq + 1 while the cursor is within the block, else 0.
std::int64_t Remaining(const NumberBlock& block);
// The period key of the block's reset policy for the time in the zone (null: UTC).
std::string CurrentPeriod(const NumberBlock& block, Time at, const date::time_zone* zone);

// A request of the node for another block (no JSON form).
struct NumberRequest {
  std::string ID;
  std::string RestaurantID;
  std::string NodeDeviceID;
  std::string PeriodBucket;  // empty when the node had no block at all
  std::int64_t BasedOnToSeq = 0;
  Time RequestedAt{};

  bool operator==(const NumberRequest&) const = default;
};

struct NumberingStatus {
  bool Available = false;
  std::int64_t Remaining = 0;
  std::string Period;

  bool operator==(const NumberingStatus&) const = default;
};
NORVA_JSON_RECORD(NumberingStatus, (Available, "available"), (Remaining, "remaining"), (Period, "period"));

// What the current period holds.
struct NumberNeed {
  std::string Period;
  std::int64_t HighestToSeq = 0;
  std::int64_t Remaining = 0;
  std::int64_t LowWater = 0;
  bool Found = false;

  bool operator==(const NumberNeed&) const = default;
};

// The blocks as the store lists them (by period bucket, then first number). The period is the current
// period of the last block; every block of that bucket whose own current period is that period counts:
// the greatest last number, the sum of what is left, the low water of the last of them.
NumberNeed numberNeed(const std::vector<NumberBlock>& blocks, Time now, const date::time_zone* zone);

}  // namespace norva::delivery
