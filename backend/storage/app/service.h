#pragma once
// The storage-lifecycle service: database statistics, retention dry runs, archives of closed business
// days (export plan, export, verification, read plan, lookup) and the apply that removes archived rows
// from the runtime database. Every operation checks the operator for "pos.sync.view" and writes audit
// lines under "edge.storage"; findings are lists of snake_case codes, not errors.

#include <functional>
#include <memory>
#include <string>

#include "backend/commandkit/operator_session.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/storage/domain/records.h"
#include "backend/storage/app/repository.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::storage {

// The folder name inside the working folder used when no archive folder is given.
inline constexpr char kDefaultArchiveFolder[] = "archives";

// The named backups' outcomes as the runtime recorded them.
using NamedBackupStatusFunc = std::function<NamedBackupStatus()>;

class Service {
 public:
  // Built only by NewService.
  Service(std::shared_ptr<Repository> repo, std::shared_ptr<idgen::Generator> ids,
          std::shared_ptr<const clock::Clock> clock, shared::SessionPolicy sessions, std::string archive_dir);

  Result<LifecycleStatus> GetStatus(const Context& ctx, const shared::CommandMeta& meta) const;
  Result<RetentionDryRunResult> DryRunRetention(const Context& ctx, const RetentionDryRunCommand& cmd) const;
  Result<ArchiveExportPlan> BuildArchiveExportPlan(const Context& ctx, const ArchiveExportPlanCommand& cmd) const;
  Result<ArchiveManifest> ExportArchive(const Context& ctx, const ArchiveExportCommand& cmd) const;
  Result<ArchiveVerifyResult> VerifyArchive(const Context& ctx, const ArchiveVerifyCommand& cmd) const;
  Result<ArchiveReadPlan> BuildArchiveReadPlan(const Context& ctx, const ArchiveReadPlanCommand& cmd) const;
  Result<ArchiveLookupPreview> LookupArchivePreview(const Context& ctx, const ArchiveLookupCommand& cmd) const;
  Result<ArchiveApplyPlan> BuildArchiveApplyPlan(const Context& ctx, const ArchiveApplyPlanCommand& cmd) const;
  Result<ArchiveApplyReadiness> BuildArchiveApplyReadiness(const Context& ctx,
                                                           const ArchiveApplyReadinessCommand& cmd) const;

  // Where the status reads the named backups' outcomes from; without one it reports none.
  void WithNamedBackupStatus(NamedBackupStatusFunc named_backups) { named_backups_ = std::move(named_backups); }

  // The archive folder as given (trimmed; never blank).
  const std::string& ArchiveDir() const { return archive_dir_; }

 private:
  struct Evaluation;
  Result<Evaluation> evaluateArchiveApplyPlan(const Context& ctx, const ArchiveApplyReadinessCommand& cmd) const;
  // Whether none of the orders of the (verified) archive file is still in the runtime database.
  Result<bool> archiveAlreadyApplied(const Context& ctx, const std::string& archive_path) const;
  // The earlier of the clock's UTC date and the restaurant's business date; fails as the cut-off rules
  // say when today cannot be formed.
  Result<std::string> today(const Context& ctx) const;
  Result<std::string> validateCutoff(const Context& ctx, std::string_view text) const;

  std::shared_ptr<StorageLifecycleRepository> repo_;
  std::shared_ptr<shared::OperatorRepository> auth_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  shared::SessionPolicy sessions_;
  std::string archive_dir_;
  NamedBackupStatusFunc named_backups_;
};

// A blank (after trimming) archive folder becomes "archives" in the working folder; the runtime passes
// "archives" beside the database file unless POS_SQLITE_ARCHIVE_DIR names one. Never fails.
std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo, std::shared_ptr<idgen::Generator> ids,
                                    std::shared_ptr<const clock::Clock> clock, shared::SessionPolicy sessions,
                                    std::string archive_dir);

}  // namespace norva::storage
