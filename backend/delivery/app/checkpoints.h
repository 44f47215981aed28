#pragma once
// Current checkpoints of manual delivery and pickup orders settled through guest transfers: the
// projection sink queues a job per source order, and the reconciler captures pending jobs one by one,
// each in its own transaction: it proves that the stored order, fulfilment and projection revision
// still agree with the job, writes "DeliveryManualCurrentCheckpointed" with the order, its pricing,
// its fulfilment and every settlement child, and marks the job emitted. A job whose snapshot cannot be
// proven is parked as "gap", one whose event would be too large as "blocked_oversize".

#include <memory>
#include <optional>

#include "backend/delivery/app/manual_projection.h"
#include "backend/delivery/app/ports.h"
#include "backend/delivery/app/repository.h"
#include "backend/delivery/domain/manual.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/tx/tx.h"

namespace norva::delivery::app {

inline constexpr char kEventManualCurrentCheckpointed[] = "DeliveryManualCurrentCheckpointed";
// The most settlement children and outbox payload bytes one checkpoint may carry.
inline constexpr std::size_t kMaxCheckpointChildren = 1000;
inline constexpr std::size_t kMaxCheckpointPayloadBytes = 2'088'960;
inline constexpr int kMaxCheckpointBatch = 25;

// The three outcomes of a capture that are no failure of the batch.
inline constexpr ErrorKind kErrCheckpointSuperseded{"manual current checkpoint job superseded"};
inline constexpr ErrorKind kErrCheckpointGap{"manual current checkpoint snapshot gap"};
inline constexpr ErrorKind kErrCheckpointTooLarge{"manual current checkpoint payload too large"};

// What one batch did: the jobs emitted or parked, and the first error of a job left pending.
struct CheckpointBatchReport {
  int Count = 0;
  std::optional<Error> Err;
};

class ManualCurrentCheckpointReconciler {
 public:
  ManualCurrentCheckpointReconciler(std::shared_ptr<Repository> repo, std::shared_ptr<tx::Manager> tx,
                                    std::shared_ptr<idgen::Generator> ids, std::shared_ptr<const clock::Clock> clock,
                                    std::shared_ptr<OrderPort> orders,
                                    std::shared_ptr<DeliveryManualProjectionSink> sink)
      : repo_(std::move(repo)),
        tx_(std::move(tx)),
        ids_(std::move(ids)),
        clock_(std::move(clock)),
        orders_(std::move(orders)),
        sink_(std::move(sink)) {}

  // Captures up to limit (1..25) pending jobs from the lowest source order id, each in its own
  // transaction. A job that fails with an error other than the three outcomes is logged, left pending
  // and passed over, so one broken order holds back no other; the first such error is reported. A
  // cancelled context ends the batch with its error.
  CheckpointBatchReport RunBatch(const Context& ctx, int limit);
  // One job, inside the caller's transaction.
  Status capture(const Context& ctx, const ManualCurrentCheckpointJob& job);

 private:
  std::shared_ptr<Repository> repo_;
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  std::shared_ptr<OrderPort> orders_;
  std::shared_ptr<DeliveryManualProjectionSink> sink_;
};

}  // namespace norva::delivery::app
