#pragma once
// What the storage-lifecycle service asks of the database: the six storage lifecycle operations of
// the composite repository, the restaurant's business date that bounds a cut-off, and the operator
// reads of the session check. The service owns no SQL.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/commandkit/repositories.h"
#include "backend/storage/domain/records.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::storage {

// Receives the rows of an export in archive order: the row name and the row as its compact JSON
// object text (ArchiveExportRow); an error ends the read.
using ArchiveRowSink = std::function<Status(std::string_view table, std::string_view row)>;

class StorageLifecycleRepository {
 public:
  virtual ~StorageLifecycleRepository() = default;
  // Deletes the archived rows of the cut-off in one transaction, then compacts the file; the counts
  // deleted.
  virtual Result<ArchiveExportCounts> ApplyStorageArchiveDestructive(const Context& ctx, std::string_view cutoff) = 0;
  virtual Result<ArchiveApplyRuntimeScope> BuildStorageArchiveApplyRuntimeScope(const Context& ctx,
                                                                                 std::string_view cutoff) = 0;
  virtual Result<ArchiveExportPlan> BuildStorageArchiveExportPlan(const Context& ctx, std::string_view cutoff) = 0;
  // Every archived row of the cut-off goes to the sink as it is read, set after set, instead of being
  // held in the scope (Rows stays empty): an archive of many days never sits in memory whole.
  virtual Result<ArchiveExportScope> BuildStorageArchiveExportScope(const Context& ctx, std::string_view cutoff,
                                                                    const ArchiveRowSink& sink) = 0;
  virtual Result<RetentionDryRunResult> DryRunStorageRetention(const Context& ctx, std::string_view cutoff) = 0;
  virtual Result<LifecycleStatus> GetStorageLifecycleStatus(const Context& ctx) = 0;
  // Whether any of the orders, by id, is still in the runtime database (an archive whose orders are
  // all gone has been applied).
  virtual Result<bool> StorageOrdersRemain(const Context& ctx, const std::vector<std::string>& order_ids) = 0;
  // The business date "YYYY-MM-DD" the node's restaurant (the paired one, else the first active one)
  // is trading in at the instant, by its time zone and day boundary; empty when there is no such
  // restaurant or its settings give no date.
  virtual Result<std::string> StorageRestaurantBusinessDate(const Context& ctx, Time at) = 0;
};

// What NewService receives: the storage lifecycle store and the operator reads, one object.
class Repository : public virtual StorageLifecycleRepository, public virtual shared::OperatorRepository {};

}  // namespace norva::storage
