/*
 * Reports what number blocks still hold for the current period, with Remaining and CurrentPeriod
 * applied to each block by numberNeed.
 */
#include "backend/delivery/domain/numbers.h"

#include "common/numbering/numbering.h"

namespace norva::delivery {

std::int64_t Remaining(const NumberBlock& block) {
  // Both ends count: next 5 of last 20 leaves 16.
  return block.NextSeq <= block.ToSeq ? block.ToSeq - block.NextSeq + 1 : 0;
}

std::string CurrentPeriod(const NumberBlock& block, Time at, const date::time_zone* zone) {
  return numbering::PeriodBucket(block.ResetPolicy, at, zone);
}

NumberNeed numberNeed(const std::vector<NumberBlock>& blocks, Time now, const date::time_zone* zone) {
  NumberNeed need;
  if (blocks.empty()) return need;
  need.Period = CurrentPeriod(blocks.back(), now, zone);
  for (const NumberBlock& block : blocks) {
    // The second test drops a block whose bucket text matches but whose own reset policy now gives
    // another key.
    if (block.PeriodBucket != need.Period || CurrentPeriod(block, now, zone) != need.Period) continue;
    need.Found = true;
    need.HighestToSeq = std::max(need.HighestToSeq, block.ToSeq);
    need.Remaining += Remaining(block);
    need.LowWater = block.LowWater;
  }
  return need;
}

}  // namespace norva::delivery
