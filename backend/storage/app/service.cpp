/*
 * Runs the storage-lifecycle commands, from a status read through archive export and inspection to
 * the deletion of archived rows. Each command starts an audit trail and checks the operator
 * session before it reads storage state or archive files. Database facts come from the repository
 * and file facts from the archive helpers; the code here joins them and decides. Bad input, a
 * denied session and a repository failure return errors, while defects found in an archive return
 * as codes inside a successful result. Deletion is reached through BuildArchiveApplyPlan alone,
 * after evaluateArchiveApplyPlan reports ready and the caller repeats the verified hash.
 */
#include "backend/storage/app/service.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <utility>

#include "backend/commandkit/audit.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/domainerror/storage_failure.h"
#include "backend/platform/logging/logging.h"
#include "backend/storage/app/archive.h"
#include "common/platform/base/strings.h"

namespace norva::storage {

namespace {

using shared::Audit;
using shared::AuditAttempt;
using shared::AuditLifecycle;
using shared::AuditOutcome;
using shared::AuditSuccess;
using shared::AuditTrace;

// The one permission CheckOperator asks for, whichever command calls it.
constexpr char kPermission[] = "pos.sync.view";
// Added to the block reasons of a dry run, so its answer cannot be read as leave to delete.
constexpr char kDryRunOnly[] = "dry_run_only_no_archive_policy";
// Written by evaluateArchiveApplyPlan and looked up again by BuildArchiveApplyReadiness, so both
// have to use the same text.
constexpr char kAlreadyApplied[] = "archive_already_applied";

// Commands arrive here as their CommandMeta base, so their own fields, such as a cut-off or a
// reason, reach the audit only where the caller adds them as details. An empty id stands for an
// object not known yet; the export fills DataObjectID in once it has made the id.
Audit MakeAudit(std::string_view action, std::string_view object, std::string_view direction, std::string_view id,
                const shared::CommandMeta& meta) {
  return Audit{.Operation = "edge.storage",
               .Action = std::string(action),
               .DataObject = std::string(object),
               .DataObjectID = std::string(TrimSpace(id)),
               .DataDirection = std::string(direction),
               .Meta = meta};
}

// The values are fixed, not measured: they tell what the service is able to do. Whether it may do
// it for a given cut-off and archive is answered by the apply plan's block reasons.
RetentionCapability retentionCapability() {
  return RetentionCapability{.Mode = "archive_apply_supported",
                             .DestructiveApplySupported = true,
                             .FinancialLedgerProtected = true,
                             .ImmutableSnapshotsProtected = true,
                             .Reason = "destructive apply requires a verified JSONL archive, scoped sent outbox and no "
                                       "open operational boundaries for the cutoff period"};
}

// A real calendar date written exactly "YYYY-MM-DD".
bool IsCalendarDate(std::string_view text) {
  // The length test comes first because the fixed positions below are read without further bounds
  // checks. The fixed width also lets two accepted dates be compared as text in calendar order,
  // "2024-09-30" before "2024-10-01", which the cut-off checks rely on.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  // The eight digit positions, skipping the dashes at 4 and 7. The conversion below subtracts '0'
  // without a check of its own, so any other character has to be refused here.
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  // Reads n digits from position at: for "2024-02-30", num(5, 2) goes 0, then 0 * 10 + 2 = 2.
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year{num(0, 4)}, std::chrono::month{unsigned(num(5, 2))},
                                        std::chrono::day{unsigned(num(8, 2))}};
  // Refuses a day the month does not have: 2023-02-29 fails, 2024-02-29 passes.
  return ymd.ok();
}

// The date is the first ten characters of an RFC 3339 text: "2024-05-01T23:10:00Z" gives
// "2024-05-01". The result is not checked here; today does that.
std::string UTCDate(Time t) { return FormatRFC3339(t).substr(0, 10); }

// Keeps the first occurrence and its place, so a list of reasons stays in the order in which they
// were found. The search is linear, which suits lists of a few codes.
void appendUnique(std::vector<std::string>& list, std::string_view item) {
  for (const std::string& s : list) {
    if (s == item) return;
  }
  list.emplace_back(item);
}

// Makes "no reasons" an absent value instead of an empty list. Readers of such a field have to
// allow for the missing list, as BuildArchiveApplyReadiness does with value_or.
std::optional<std::vector<std::string>> NullWhenEmpty(std::vector<std::string> list) {
  if (list.empty()) return std::nullopt;
  return list;
}

// Reduces the session check to pass or fail: what the check returns on success is dropped, and its
// error goes on unchanged so that the caller can audit the denial and return the same error.
Status CheckOperator(const Context& ctx, shared::OperatorRepository& auth, const shared::SessionPolicy& sessions,
                     const shared::CommandMeta& meta) {
  auto checked = shared::EnsureOperatorSession(ctx, auth, sessions, meta, kPermission);
  if (!checked) return Fail(checked.error());
  return Ok();
}

}  // namespace

// What evaluateArchiveApplyPlan hands to its two callers. Ready is stricter than an unblocked
// plan, since it also needs a usable cut-off and a fully verified summary. Cutoff is the trimmed
// text that was evaluated, and the one the deletion has to use; it stays empty when the mode was
// refused.
struct Service::Evaluation {
  ArchiveApplyPlan Plan;
  bool Ready = false;
  std::string Cutoff;
};

// One object fills both repo_ and auth_, as the lifecycle store and as the source of operator
// reads. It is copied into each, because moving it into the first would leave nothing for the
// second.
Service::Service(std::shared_ptr<Repository> repo, std::shared_ptr<idgen::Generator> ids,
                 std::shared_ptr<const clock::Clock> clock, shared::SessionPolicy sessions, std::string archive_dir)
    : repo_(repo), auth_(repo), ids_(std::move(ids)), clock_(std::move(clock)), sessions_(std::move(sessions)),
      archive_dir_(std::move(archive_dir)) {}

// A blank folder setting falls back to the default folder. The path may still be relative at this
// point; ExportArchive makes it absolute when it runs.
std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo, std::shared_ptr<idgen::Generator> ids,
                                    std::shared_ptr<const clock::Clock> clock, shared::SessionPolicy sessions,
                                    std::string archive_dir) {
  std::string dir(TrimSpace(archive_dir));
  if (dir.empty()) dir = kDefaultArchiveFolder;
  return std::make_shared<Service>(std::move(repo), std::move(ids), std::move(clock), std::move(sessions),
                                   std::move(dir));
}

// Gives the latest cut-off allowed. With UTC on 2024-05-02 and the restaurant still trading
// 2024-05-01 the answer is 2024-05-01; with the restaurant already on 2024-05-03 it stays
// 2024-05-02.
Result<std::string> Service::today(const Context& ctx) const {
  const Time now = clock_->Now();
  std::string utc = UTCDate(now);
  // The dates are compared as text below, which holds only for the exact ten-character form, so a
  // clock value that does not give it ends in an error.
  if (!IsCalendarDate(utc)) return Fail(Error::New("storage archive clock date: cannot parse " + utc));
  // A UTC date east of the restaurant's trading day would admit a day still open: the earlier wins.
  auto local = repo_->StorageRestaurantBusinessDate(ctx, now);
  // A failed read must not fall back to the UTC date: that could be later than the trading day and
  // let an open day through.
  if (!local) return Fail(local.error());
  // An empty local date, as given when no restaurant is found, fails the calendar test and leaves
  // the UTC date as the bound.
  if (IsCalendarDate(*local) && *local < utc) return *local;
  return utc;
}

// Returns the trimmed text. Callers pass this value on to the repository and not the raw input, so
// " 2024-05-01 " is stored and compared as "2024-05-01".
Result<std::string> Service::validateCutoff(const Context& ctx, std::string_view text) const {
  const std::string cutoff(TrimSpace(text));
  if (!IsCalendarDate(cutoff)) {
    return Fail(Wrap(domainerror::kErrInvalidDomainOperation, "cutoff_business_date_local must use YYYY-MM-DD"));
  }
  // A clock or repository error leaves here as itself and not as an invalid operation, since the
  // request was not at fault.
  NORVA_TRY(std::string now, today(ctx));
  // The bound itself is accepted: with a bound of 2024-05-01 that date passes and 2024-05-02 is
  // refused.
  if (cutoff > now) {
    return Fail(Wrap(domainerror::kErrInvalidDomainOperation, "cutoff_business_date_local must not be in the future"));
  }
  return cutoff;
}

// The repository supplies the stored figures; the time, the capability text and the named backups
// are added on top of them here.
Result<LifecycleStatus> Service::GetStatus(const Context& ctx, const shared::CommandMeta& meta) const {
  const Audit audit = MakeAudit("storage_status.read", "storage_lifecycle", "read", "", meta);
  AuditTrace(ctx, audit, "storage status read requested");
  if (Status s = CheckOperator(ctx, *auth_, sessions_, meta); !s) {
    AuditOutcome(ctx, audit, "storage status read denied", s.error());
    return Fail(s.error());
  }
  auto status = repo_->GetStorageLifecycleStatus(ctx);
  if (!status) {
    AuditOutcome(ctx, audit, "storage status read failed", status.error());
    return Fail(status.error());
  }
  status->GeneratedAt = clock_->Now();
  status->Retention = retentionCapability();
  // The callback is optional. When none is set, the field stays as the repository returned it.
  if (named_backups_) status->NamedBackups = named_backups_();
  AuditSuccess(ctx, audit, "storage status read completed");
  return status;
}

// Asks the repository what retention would cover at the cut-off and then fixes the mode and
// protection fields itself, so the answer reads as blocked whatever was counted.
Result<RetentionDryRunResult> Service::DryRunRetention(const Context& ctx, const RetentionDryRunCommand& cmd) const {
  const Audit audit = MakeAudit("storage_retention.dry_run", "storage_retention", "read", "", cmd);
  const std::string input(TrimSpace(cmd.CutoffBusinessDateLocal));
  AuditAttempt(ctx, audit, "storage retention dry-run requested", {{"cutoff_business_date_local", input}});
  if (Status s = CheckOperator(ctx, *auth_, sessions_, cmd); !s) {
    AuditOutcome(ctx, audit, "storage retention dry-run denied", s.error());
    return Fail(s.error());
  }
  // Comes after the session check, so a caller without a valid session gets the denial whether or
  // not the date is good.
  auto cutoff = validateCutoff(ctx, cmd.CutoffBusinessDateLocal);
  if (!cutoff) {
    AuditOutcome(ctx, audit, "storage retention dry-run rejected", cutoff.error());
    return Fail(cutoff.error());
  }
  auto result = repo_->DryRunStorageRetention(ctx, *cutoff);
  if (!result) {
    AuditOutcome(ctx, audit, "storage retention dry-run failed", result.error(),
                 {{"cutoff_business_date_local", *cutoff}});
    return Fail(result.error());
  }
  result->GeneratedAt = clock_->Now();
  result->CutoffBusinessDateLocal = *cutoff;
  result->Mode = "dry_run_only";
  result->ResultMode = "dry_run_only";
  // False here although GetStatus reports true: the status speaks for the service, this field for
  // the dry run, which has no way to delete.
  result->DestructiveApplySupported = false;
  result->FinancialLedgerProtected = true;
  result->ImmutableSnapshotsProtected = true;
  // Goes through appendUnique so that the reason is not doubled if the repository has already set
  // it.
  appendUnique(result->BlockReasons, kDryRunOnly);
  result->Blocked = true;
  AuditSuccess(ctx, audit, "storage retention dry-run completed",
               {{"cutoff_business_date_local", *cutoff}, {"blocked", true}});
  return result;
}

// Describes an export without creating one: no folder, file or archive id is made on this path.
Result<ArchiveExportPlan> Service::BuildArchiveExportPlan(const Context& ctx,
                                                          const ArchiveExportPlanCommand& cmd) const {
  const Audit audit = MakeAudit("storage_archive.export_plan", "storage_archive", "read", "", cmd);
  const std::string mode(TrimSpace(cmd.Mode));
  AuditAttempt(ctx, audit, "archive export plan requested",
               {{"cutoff_business_date_local", std::string(TrimSpace(cmd.CutoffBusinessDateLocal))}, {"mode", mode}});
  if (Status s = CheckOperator(ctx, *auth_, sessions_, cmd); !s) {
    AuditOutcome(ctx, audit, "archive export plan denied", s.error());
    return Fail(s.error());
  }
  auto cutoff = validateCutoff(ctx, cmd.CutoffBusinessDateLocal);
  if (!cutoff) {
    AuditOutcome(ctx, audit, "archive export plan rejected", cutoff.error());
    return Fail(cutoff.error());
  }
  // An empty mode counts as manifest_only. The test follows the cut-off check, so a request with
  // both wrong gets the date error.
  if (!mode.empty() && mode != "manifest_only") {
    Error err = Wrap(domainerror::kErrInvalidDomainOperation, "storage archive export-plan supports manifest_only mode only");
    AuditOutcome(ctx, audit, "archive export plan rejected", err);
    return Fail(err);
  }
  auto plan = repo_->BuildStorageArchiveExportPlan(ctx, *cutoff);
  if (!plan) {
    AuditOutcome(ctx, audit, "archive export plan failed", plan.error(), {{"cutoff_business_date_local", *cutoff}});
    return Fail(plan.error());
  }
  plan->GeneratedAt = clock_->Now();
  plan->CutoffBusinessDateLocal = *cutoff;
  plan->Mode = "manifest_only";
  plan->ResultMode = "plan_only";
  plan->DestructiveApplySupported = false;
  // Set whatever the repository found, because a plan alone gives no ground for deleting rows.
  plan->Blocked = true;
  AuditSuccess(ctx, audit, "archive export plan completed", {{"cutoff_business_date_local", *cutoff}, {"blocked", true}});
  return plan;
}

// The order of steps matters: folder, archive file, rows, hash, and the manifest last, since it
// records the hash and line counts that exist only once the file is finished. A run that fails
// before that step leaves its folder without a manifest, and nothing here removes the leftovers.
Result<ArchiveManifest> Service::ExportArchive(const Context& ctx, const ArchiveExportCommand& cmd) const {
  Audit audit = MakeAudit("storage_archive.export", "storage_archive", "write", "", cmd);
  const std::string reason(TrimSpace(cmd.Reason));
  AuditAttempt(ctx, audit, "archive export requested",
               {{"cutoff_business_date_local", std::string(TrimSpace(cmd.CutoffBusinessDateLocal))},
                {"reason_provided", !reason.empty()}});
  if (Status s = CheckOperator(ctx, *auth_, sessions_, cmd); !s) {
    AuditOutcome(ctx, audit, "archive export denied", s.error());
    return Fail(s.error());
  }
  auto cutoff = validateCutoff(ctx, cmd.CutoffBusinessDateLocal);
  if (!cutoff) {
    AuditOutcome(ctx, audit, "archive export rejected", cutoff.error());
    return Fail(cutoff.error());
  }
  // Holds audit by reference, so failures after the id is assigned below are logged with that id.
  // The cut-off is already validated when this is used.
  auto failed = [&](const Error& err) -> Result<ArchiveManifest> {
    AuditOutcome(ctx, audit, "archive export failed", err, {{"cutoff_business_date_local", *cutoff}});
    return Fail(err);
  };
  // Taken before the rows are read, so the manifest's GeneratedAt marks the start of the export
  // and not its end.
  const Time now = clock_->Now();
  // A new id gives the export a folder of its own. Together with the exclusive creation of both
  // files this keeps one export from writing over another.
  const std::string id = ids_->NewID();
  audit.DataObjectID = id;
  // Resolved before the paths are built, so those stored in the manifest do not depend on the
  // working folder of a later run.
  auto dir = archive::AbsoluteArchiveDir(archive_dir_);
  if (!dir) return failed(Wrap("storage archive export path", dir.error()));
  const std::string folder = (std::filesystem::path(*dir) / id).string();
  if (Status s = archive::MakeArchiveFolder(*dir, folder); !s) return failed(s.error());
  const std::string archive_path = (std::filesystem::path(folder) / archive::kArchiveFileName).string();
  const std::string manifest_path = (std::filesystem::path(folder) / archive::kManifestFileName).string();
  // The rows go to the file as the store reads them.
  archive::ArchiveWriter writer;
  if (Status s = writer.Open(archive_path); !s) return failed(s.error());
  // The sink returns Add's status, so a failed write, such as a full disk, ends the database read
  // as well. The writer is captured by reference and has to outlive this call.
  auto scope = repo_->BuildStorageArchiveExportScope(
      ctx, *cutoff, [&writer](std::string_view table, std::string_view row) { return writer.Add(table, row); });
  if (!scope) return failed(scope.error());
  // Needed before the manifest: it flushes the rows still buffered and closes the hash over them.
  // Until then the file may be shorter than the rows added.
  auto written = writer.Finish();
  if (!written) return failed(written.error());
  // Counts come from the repository's scope, while Tables is built from the lines the writer put
  // in the file. A blocked scope does not stop the export here; its reasons are carried in the
  // manifest. RuntimeRowsDeleted is false because exporting leaves the database rows in place.
  ArchiveManifest manifest{.Version = archive::kManifestVersion,
                           .Mode = "export_only",
                           .ResultMode = "export_only",
                           .DestructiveApplySupported = true,
                           .RuntimeRowsDeleted = false,
                           .GeneratedAt = now,
                           .ArchiveID = id,
                           .CutoffBusinessDateLocal = *cutoff,
                           .Reason = reason,
                           .ArchivePath = archive_path,
                           .ManifestPath = manifest_path,
                           .SHA256 = written->SHA256,
                           .Counts = scope->Counts,
                           .BusinessDateRange = scope->BusinessDateRange,
                           .Tables = archive::archiveTableManifest(written->Lines),
                           .Source = std::move(scope->Source),
                           .Blocked = scope->Blocked,
                           .BlockReasons = NullWhenEmpty(scope->BlockReasons),
                           .FinancialLedgerProtected = true,
                           .ImmutableSnapshotsProtected = true,
                           .ExportCreated = true};
  if (Status s = archive::writeManifest(manifest_path, manifest); !s) return failed(s.error());
  AuditLifecycle(ctx, audit, "archive export completed",
                 {{"cutoff_business_date_local", *cutoff}, {"blocked", manifest.Blocked}, {"export_created", true}});
  return manifest;
}

// An archive that does not verify is still a successful call: the codes go into Errors, and the
// audit records a completed command with valid set to false.
Result<ArchiveVerifyResult> Service::VerifyArchive(const Context& ctx, const ArchiveVerifyCommand& cmd) const {
  Audit audit = MakeAudit("storage_archive.verify", "storage_archive", "read", cmd.ArchiveID, cmd);
  AuditAttempt(ctx, audit, "archive verify requested");
  if (Status s = CheckOperator(ctx, *auth_, sessions_, cmd); !s) {
    AuditOutcome(ctx, audit, "archive verify denied", s.error());
    return Fail(s.error());
  }
  const archive::Paths paths = archive::archivePaths(archive_dir_, cmd.ArchiveID, cmd.ArchivePath, cmd.ManifestPath);
  archive::Verification v = archive::verifyArchive(archive_dir_, paths.Archive, paths.Manifest);
  ArchiveVerifyResult result;
  result.GeneratedAt = clock_->Now();
  result.Valid = v.Codes.empty();
  result.Errors = v.Codes;
  result.ArchivePath = v.Summary.ArchivePath;
  result.ManifestPath = v.Summary.ManifestPath;
  result.Counts = v.Summary.Counts;
  result.BusinessDateRange = v.Summary.BusinessDateRange;
  // Without a decoded manifest these fields keep their defaults, and the codes explain why.
  if (v.Manifest) {
    result.ArchiveID = v.Manifest->ArchiveID;
    result.CutoffBusinessDateLocal = v.Manifest->CutoffBusinessDateLocal;
    result.RuntimeRowsDeleted = v.Manifest->RuntimeRowsDeleted;
    result.DestructiveApplySupported = v.Manifest->DestructiveApplySupported;
    // Replaces the range taken from the summary above with the one the manifest states.
    result.BusinessDateRange = v.Manifest->BusinessDateRange;
    result.Tables = v.Manifest->Tables;
  }
  result.Verification = v.Summary;
  // Names the archive by the id its manifest carries rather than the one in the request, which may
  // have given paths only.
  audit.DataObjectID = result.ArchiveID;
  AuditSuccess(ctx, audit, "archive verify completed",
               {{"valid", result.Valid}, {"error_count", static_cast<std::int64_t>(result.Errors.size())}});
  return result;
}

// Lists one page of archived checks with counts of their related rows. The archive is verified
// first, then scanned twice: once to choose the page, once to count for the chosen checks, so
// memory grows with the page and not with the file.
Result<ArchiveReadPlan> Service::BuildArchiveReadPlan(const Context& ctx, const ArchiveReadPlanCommand& cmd) const {
  Audit audit = MakeAudit("storage_archive.read_plan", "storage_archive", "read", cmd.ArchiveID, cmd);
  const std::string date(TrimSpace(cmd.BusinessDateLocal));
  AuditTrace(ctx, audit, "archive read plan requested",
             {{"business_date_local", date}, {"limit", cmd.Limit}, {"offset", cmd.Offset}});
  if (Status s = CheckOperator(ctx, *auth_, sessions_, cmd); !s) {
    AuditOutcome(ctx, audit, "archive read plan denied", s.error());
    return Fail(s.error());
  }
  if (cmd.Offset < 0) {
    Error err = Wrap(domainerror::kErrInvalidDomainOperation, "archive read-plan offset must be non-negative");
    AuditOutcome(ctx, audit, "archive read plan rejected", err);
    return Fail(err);
  }
  // Zero or less means the default of 50, and larger requests are capped: 0 gives 50, 20 stays 20,
  // 250 becomes 100. The result is at least 1, which the stop test of the first scan needs.
  const std::int64_t limit = cmd.Limit <= 0 ? 50 : std::min<std::int64_t>(cmd.Limit, 100);
  if (!date.empty() && !IsCalendarDate(date)) {
    Error err = Wrap(domainerror::kErrInvalidDomainOperation, "business_date_local must use YYYY-MM-DD");
    AuditOutcome(ctx, audit, "archive read plan rejected", err);
    return Fail(err);
  }
  const archive::Paths paths = archive::archivePaths(archive_dir_, cmd.ArchiveID, cmd.ArchivePath, cmd.ManifestPath);
  archive::Verification v = archive::verifyArchive(archive_dir_, paths.Archive, paths.Manifest);
  ArchiveReadPlan plan;
  plan.GeneratedAt = clock_->Now();
  plan.Blocked = !v.Codes.empty();
  plan.BlockReasons = v.Codes;
  // The hash verification worked out, kept beside ArchiveSHA256, the one the manifest states, so
  // that a reader can see both when they differ.
  plan.ComputedSHA256 = v.Summary.ComputedSHA256;
  plan.Counts = v.Summary.Counts;
  plan.Verification = v.Summary;
  plan.Limit = limit;
  plan.Offset = cmd.Offset;
  if (v.Manifest) {
    plan.ArchiveID = v.Manifest->ArchiveID;
    plan.CutoffBusinessDateLocal = v.Manifest->CutoffBusinessDateLocal;
    plan.ArchiveSHA256 = v.Manifest->SHA256;
    plan.BusinessDateRange = v.Manifest->BusinessDateRange;
    plan.Tables = v.Manifest->Tables;
    plan.RuntimeRowsDeleted = v.Manifest->RuntimeRowsDeleted;
  }
  // No row is read from an archive with any code against it; such a plan comes back blocked, with
  // an empty page. The scans use the path reported by the verification, so they read the file that
  // was checked.
  if (v.Codes.empty()) {
    // First scan: the page of checks rows matching the filters; second: their related rows.
    const std::string order_filter(TrimSpace(cmd.OrderID)), check_filter(TrimSpace(cmd.CheckID));
    std::vector<ArchiveReadPlanClosedOrder> entries;
    std::int64_t skipped = 0;
    Status first = archive::scanArchiveJSONL(v.Summary.ArchivePath, [&](std::string_view table, const void* row) {
      if (table != "checks") return false;
      const std::string id = archive::archiveStringValue(row, "id");
      const std::string order = archive::archiveStringValue(row, "order_id");
      const std::string day = archive::archiveStringValue(row, "business_date_local");
      // An empty filter matches everything, and the filters given must all match.
      if ((!date.empty() && day != date) || (!order_filter.empty() && order != order_filter) ||
          (!check_filter.empty() && id != check_filter)) {
        return false;
      }
      // The offset counts matching checks and not lines. With offset 2 and limit 50, the first two
      // matches are passed over and the third to the fifty-second are returned.
      if (skipped < cmd.Offset) {
        ++skipped;
        return false;
      }
      ArchiveReadPlanClosedOrder entry;
      entry.OrderID = order;
      entry.CheckID = id;
      entry.BusinessDateLocal = day;
      entry.ClosedAt = archive::archiveStringValue(row, "closed_at");
      entry.CurrencyCode = archive::archiveStringValue(row, "currency_code");
      entry.Total = archive::archiveInt64Value(row, "total");
      entry.CheckSnapshotPresent = archive::archiveRowHasSnapshotPayload(row);
      entries.push_back(std::move(entry));
      // Answering true ends the scan as soon as the page is full, so the rest of the file is not
      // read.
      return static_cast<std::int64_t>(entries.size()) >= limit;
    });
    Status second = Ok();
    // With no checks on the page there is nothing to count for, and second stays Ok.
    if (first && !entries.empty()) {
      // An item names its operation but not its check, so this map leads from one to the other. It
      // fills as operation lines pass, which means an item is counted only if its operation came
      // earlier in the file.
      std::map<std::string, std::string> operation_check;  // operation id -> check id
      second = archive::scanArchiveJSONL(v.Summary.ArchivePath, [&](std::string_view table, const void* row) {
        if (table == "prechecks") {
          const std::string order = archive::archiveStringValue(row, "order_id");
          // Keeps the id for the payments below. When an order has several precheck lines, the
          // last one read stays.
          for (auto& e : entries) {
            if (e.OrderID == order) {
              e.PrecheckID = archive::archiveStringValue(row, "id");
              e.PrecheckSnapshotPresent = archive::archiveRowHasSnapshotPayload(row);
            }
          }
        } else if (table == "order_lines") {
          const std::string order = archive::archiveStringValue(row, "order_id");
          // No break here: several checks on the page may share an order, and each of them gets
          // the count.
          for (auto& e : entries) {
            if (e.OrderID == order) ++e.RelatedCounts.OrderLines;
          }
        } else if (table == "payments") {
          const std::string precheck = archive::archiveStringValue(row, "precheck_id");
          // A payment names a precheck and not an order, so it is counted only once the precheck
          // line has been read. The empty test keeps entries without a precheck from matching a
          // payment whose precheck_id is missing. The break gives each payment to a single entry.
          for (auto& e : entries) {
            if (!e.PrecheckID.empty() && e.PrecheckID == precheck) {
              ++e.RelatedCounts.Payments;
              break;
            }
          }
        } else if (table == "financial_operations") {
          const std::string check = archive::archiveStringValue(row, "check_id");
          for (auto& e : entries) {
            if (e.CheckID == check) {
              ++e.RelatedCounts.FinancialOperations;
              operation_check[archive::archiveStringValue(row, "id")] = check;
            }
          }
        } else if (table == "financial_operation_items") {
          auto it = operation_check.find(archive::archiveStringValue(row, "operation_id"));
          if (it != operation_check.end()) {
            for (auto& e : entries) {
              if (e.CheckID == it->second) ++e.RelatedCounts.FinancialOperationItems;
            }
          }
        }
        return false;
      });
    }
    // If either scan fails the page is dropped whole, because its counts could be partial.
    // Returned and ArchivedClosedOrders are not filled, and the added reason tells this apart from
    // an empty page.
    if (!first || !second) {
      plan.Blocked = true;
      appendUnique(plan.BlockReasons, "archive_unreadable");
      return plan;
    }
    // The number of checks on this page, not of all matches in the archive.
    plan.Returned = static_cast<std::int64_t>(entries.size());
    plan.ArchivedClosedOrders = std::move(entries);
  }
  audit.DataObjectID = plan.ArchiveID;
  AuditSuccess(ctx, audit, "archive read plan completed", {{"blocked", plan.Blocked}, {"returned", plan.Returned}});
  return plan;
}

// Finds one check by its own id or by its order's id and gathers the documents and counts around
// it. The first scan settles both ids, the second collects the rows that refer to them.
Result<ArchiveLookupPreview> Service::LookupArchivePreview(const Context& ctx, const ArchiveLookupCommand& cmd) const {
  const Audit audit = MakeAudit("storage_archive.lookup", "storage_archive", "read", cmd.ArchiveID, cmd);
  AuditTrace(ctx, audit, "archive lookup requested",
             {{"check_id", logging::MaskID(cmd.CheckID)}, {"order_id", logging::MaskID(cmd.OrderID)}});
  if (Status s = CheckOperator(ctx, *auth_, sessions_, cmd); !s) {
    AuditOutcome(ctx, audit, "archive lookup denied", s.error());
    return Fail(s.error());
  }
  const std::string check_id(TrimSpace(cmd.CheckID)), order_id(TrimSpace(cmd.OrderID));
  // The two tests are equal when both ids are given and when both are missing, so this one
  // comparison refuses both cases.
  if (check_id.empty() == order_id.empty()) {
    Error err = Wrap(domainerror::kErrInvalidDomainOperation, "exactly one of check_id or order_id is required");
    AuditOutcome(ctx, audit, "archive lookup rejected", err);
    return Fail(err);
  }
  const archive::Paths paths = archive::archivePaths(archive_dir_, cmd.ArchiveID, cmd.ArchivePath, cmd.ManifestPath);
  archive::Verification v = archive::verifyArchive(archive_dir_, paths.Archive, paths.Manifest);
  ArchiveLookupPreview preview;
  preview.GeneratedAt = clock_->Now();
  preview.Blocked = !v.Codes.empty();
  preview.BlockReasons = v.Codes;
  // The third value stays false until the second scan has ended well; every earlier return leaves
  // it so.
  preview.Lookup = {check_id, order_id, false};
  preview.Verification = v.Summary;
  if (v.Manifest) preview.ArchiveID = v.Manifest->ArchiveID;
  if (!v.Codes.empty()) return preview;
  // Which checks row answers.
  std::string found_check, found_order;
  Status scan = archive::scanArchiveJSONL(v.Summary.ArchivePath, [&](std::string_view table, const void* row) {
    if (table != "checks") return false;
    const std::string id = archive::archiveStringValue(row, "id");
    const std::string order = archive::archiveStringValue(row, "order_id");
    // Whichever id was given, the match yields both, since the second scan needs the check id and
    // the order id. When looking up by order, the first check of that order in the file is taken.
    if ((!check_id.empty() && id == check_id) || (!order_id.empty() && order == order_id)) {
      found_check = id;
      found_order = order;
      return true;
    }
    return false;
  });
  if (!scan) {
    preview.Blocked = true;
    appendUnique(preview.BlockReasons, "archive_unreadable");
    return preview;
  }
  // Finding nothing is a completed lookup and not an error: the preview is blocked with its own
  // reason, and the audit records found as false.
  if (found_check.empty() && found_order.empty()) {
    preview.Blocked = true;
    appendUnique(preview.BlockReasons, "archive_record_not_found");
    AuditSuccess(ctx, audit, "archive lookup completed", {{"found", false}});
    return preview;
  }
  // Parents seen so far. Payments link through a precheck and items through an operation, so their
  // lines count only after the parent's line. This relies on parents coming first in the file.
  std::set<std::string> prechecks, operations;
  scan = archive::scanArchiveJSONL(v.Summary.ArchivePath, [&](std::string_view table, const void* row) {
    if (table == "checks") {
      if (archive::archiveStringValue(row, "id") == found_check) {
        preview.Check = ArchiveLookupDocument{found_check, archive::archiveStringValue(row, "business_date_local"),
                                              archive::archiveSnapshotValue(row)};
      }
    } else if (table == "prechecks") {
      if (archive::archiveStringValue(row, "order_id") == found_order) {
        const std::string id = archive::archiveStringValue(row, "id");
        // The middle value, the business date, is left empty; only the check's document carries
        // one.
        preview.Precheck = ArchiveLookupDocument{id, "", archive::archiveSnapshotValue(row)};
        prechecks.insert(id);
      }
    } else if (table == "fulfillments") {
      if (archive::archiveStringValue(row, "order_id") == found_order) {
        // Gives the whole row as text, where the check and the precheck give their snapshot.
        preview.Fulfillment = ArchiveLookupDocument{archive::archiveStringValue(row, "id"), "",
                                                    archive::archiveRowText(row)};
      }
    } else if (table == "order_lines") {
      if (archive::archiveStringValue(row, "order_id") == found_order) ++preview.RelatedCounts.OrderLines;
    } else if (table == "payments") {
      if (prechecks.contains(archive::archiveStringValue(row, "precheck_id"))) ++preview.RelatedCounts.Payments;
    } else if (table == "financial_operations") {
      if (archive::archiveStringValue(row, "check_id") == found_check) {
        ++preview.RelatedCounts.FinancialOperations;
        operations.insert(archive::archiveStringValue(row, "id"));
      }
    } else if (table == "financial_operation_items") {
      if (operations.contains(archive::archiveStringValue(row, "operation_id"))) {
        ++preview.RelatedCounts.FinancialOperationItems;
      }
    }
    return false;
  });
  // A scan that breaks midway may already have filled some documents. Blocked and the reason mark
  // them as incomplete.
  if (!scan) {
    preview.Blocked = true;
    appendUnique(preview.BlockReasons, "archive_unreadable");
    return preview;
  }
  // Replaces the requested ids with those found, so both are filled even though the caller gave
  // one.
  preview.Lookup = {found_check, found_order, true};
  AuditSuccess(ctx, audit, "archive lookup completed",
               {{"found", true}, {"check_id", logging::MaskID(found_check)}, {"order_id", logging::MaskID(found_order)}});
  return preview;
}

// True only when the file yields order ids and none of those orders is left in the database. A
// failed database query is passed on as an error instead of being taken for either answer.
Result<bool> Service::archiveAlreadyApplied(const Context& ctx, const std::string& archive_path) const {
  // The orders lines come first in the file: the scan stops at the first line of another table.
  std::vector<std::string> order_ids;
  Status scan = archive::scanArchiveJSONL(archive_path, [&](std::string_view table, const void* row) {
    // Until an order has been seen, lines of other tables are passed over; after that the first
    // such line ends the scan. The large rest of the file is thus not read.
    if (table != "orders") return !order_ids.empty();
    order_ids.push_back(archive::archiveStringValue(row, "id"));
    return false;
  });
  // A file that verified and cannot be read now is not taken as applied.
  if (!scan || order_ids.empty()) return false;
  // One order left is enough for a "no": with A and B archived and only B still present, remain is
  // true and the archive does not count as applied.
  NORVA_TRY(bool remain, repo_->StorageOrdersRemain(ctx, order_ids));
  return !remain;
}

// The shared judgement behind the apply plan and the readiness report; it deletes nothing. Apart
// from a wrong mode, which ends it at once, it gathers every reason it meets instead of stopping
// at the first. Failed repository reads of the scope or the orders are errors, and other obstacles
// become block reasons.
Result<Service::Evaluation> Service::evaluateArchiveApplyPlan(const Context& ctx,
                                                              const ArchiveApplyReadinessCommand& cmd) const {
  Evaluation e;
  ArchiveApplyPlan& plan = e.Plan;
  plan.GeneratedAt = clock_->Now();
  plan.CutoffBusinessDateLocal = std::string(TrimSpace(cmd.CutoffBusinessDateLocal));
  std::vector<std::string> reasons;
  // Has to run before each return that hands out the plan, because it alone turns the gathered
  // reasons into Blocked and BlockReasons.
  auto finish = [&]() {
    plan.Blocked = !reasons.empty();
    plan.BlockReasons = NullWhenEmpty(reasons);
  };
  const std::string mode(TrimSpace(cmd.Mode));
  // Returns before the database or the archive is read. Ready keeps its default of false, so
  // nothing can be deleted on this path.
  if (!mode.empty() && mode != "plan_only") {
    reasons.emplace_back("invalid_apply_plan_mode");
    finish();
    return e;
  }
  // Cut-off planning: at most one reason.
  bool usable = false;
  if (!IsCalendarDate(plan.CutoffBusinessDateLocal)) {
    appendUnique(reasons, "invalid_cutoff");
  } else if (auto now = today(ctx); !now) {
    // Covers a failed business-date read as well as a bad clock value. Here it is a reason, where
    // validateCutoff returns the error.
    appendUnique(reasons, "invalid_runtime_clock");
  } else if (plan.CutoffBusinessDateLocal > *now) {
    appendUnique(reasons, "future_cutoff");
  } else {
    usable = true;
  }
  bool counted = false;
  if (usable) {
    auto scope = repo_->BuildStorageArchiveApplyRuntimeScope(ctx, plan.CutoffBusinessDateLocal);
    if (!scope) return Fail(scope.error());
    // False when blockers stopped the repository before it counted. EligibleCounts then says
    // nothing about the rows, and the comparison below has to leave it out.
    counted = scope->Counted;
    plan.EligibleCounts = scope->Counts;
    plan.ActiveOrders = scope->ActiveOrders;
    plan.OpenShifts = scope->OpenShifts;
    plan.OpenCashSessions = scope->OpenCashSessions;
    plan.BlockingOutboxMessages = scope->BlockingOutboxMessages;
    plan.EligibleTables = scope->Tables;
    plan.HeldOrders = scope->HeldOrders;
    if (plan.BlockingOutboxMessages > 0) appendUnique(reasons, "pending_edge_to_cloud_outbox");
    // Three kinds of open work share one reason; the numbers copied above show which of them
    // applies.
    if (plan.ActiveOrders > 0 || plan.OpenShifts > 0 || plan.OpenCashSessions > 0) {
      appendUnique(reasons, "open_operational_boundary");
    }
  }
  // Runs even when the cut-off is unusable, so the operator sees archive defects and runtime
  // blockers in one answer.
  const archive::Paths paths = archive::archivePaths(archive_dir_, cmd.ArchiveID, cmd.ArchivePath, cmd.ManifestPath);
  archive::Verification v = archive::verifyArchive(archive_dir_, paths.Archive, paths.Manifest);
  plan.Verification = v.Summary;
  plan.ArchiveCounts = v.Summary.Counts;
  plan.ArchiveSHA256 = v.Summary.ArchiveSHA256;
  std::vector<std::string> codes = v.Codes;
  if (v.Manifest) {
    plan.ArchiveID = v.Manifest->ArchiveID;
    plan.ArchiveSHA256 = v.Manifest->SHA256;
    // Skipped when the cut-off is unusable, which has its own reason already, and when the
    // manifest states none. An archive made for 2024-04-30 must not cover a deletion up to
    // 2024-05-31.
    if (usable && !v.Manifest->CutoffBusinessDateLocal.empty() &&
        v.Manifest->CutoffBusinessDateLocal != plan.CutoffBusinessDateLocal) {
      appendUnique(codes, "archive_cutoff_mismatch");
    }
  }
  // Archive codes follow the runtime reasons, and one already listed is not repeated.
  for (const std::string& c : codes) appendUnique(reasons, c);
  // The counts are compared when the runtime scope was counted (a scope its blockers stopped was not).
  // An archive whose counts the runtime no longer matches, or could not be compared with, and none of
  // whose orders is still in the runtime database has been applied already: retrying it is no damage.
  if (usable && v.Summary.ArchiveExists) {
    // With 40 closed orders archived: a counted runtime of 38 with orders still present gives a
    // mismatch; a counted runtime of 0 with none of the orders left gives "already applied". An
    // uncounted scope can give "already applied" but not a mismatch, because its counts mean
    // nothing.
    const bool counts_differ = counted && !archive::archiveCountsEqual(plan.EligibleCounts, plan.ArchiveCounts);
    // An archive without closed orders has no order ids to look up, so a difference there goes
    // straight to the mismatch below.
    if ((counts_differ || !counted) && plan.ArchiveCounts.ClosedOrders > 0) {
      NORVA_TRY(bool applied, archiveAlreadyApplied(ctx, v.Summary.ArchivePath));
      if (applied) {
        appendUnique(reasons, kAlreadyApplied);
      } else if (counts_differ) {
        appendUnique(reasons, "archive_counts_mismatch");
      }
    } else if (counts_differ) {
      appendUnique(reasons, "archive_counts_mismatch");
    }
  }
  finish();
  // An empty list of reasons is not enough: the cut-off must be usable and all flags of the
  // verification summary true.
  e.Ready = usable && reasons.empty() && archive::archiveApplyVerificationReady(v.Summary);
  e.Cutoff = plan.CutoffBusinessDateLocal;
  return e;
}

// Plans, and deletes when the plan is ready and confirmed. Callers tell the two outcomes apart by
// ResultMode and RuntimeRowsDeleted, since a blocked plan also returns as a success.
Result<ArchiveApplyPlan> Service::BuildArchiveApplyPlan(const Context& ctx, const ArchiveApplyPlanCommand& cmd) const {
  const Audit audit = MakeAudit("storage_archive.apply_plan", "storage_archive", "write", cmd.ArchiveID, cmd);
  const std::string cutoff_input(TrimSpace(cmd.CutoffBusinessDateLocal));
  AuditAttempt(ctx, audit, "archive apply plan requested",
               {{"cutoff_business_date_local", cutoff_input}, {"mode", std::string(TrimSpace(cmd.Mode))}});
  if (Status s = CheckOperator(ctx, *auth_, sessions_, cmd); !s) {
    AuditOutcome(ctx, audit, "archive apply plan denied", s.error());
    return Fail(s.error());
  }
  ArchiveApplyReadinessCommand eval_cmd;
  // Copies the CommandMeta part alone; the command's own fields follow one by one. A field added
  // to the evaluation has to be copied here too. The confirmation hash is left out because
  // readiness does not ask for it.
  static_cast<shared::CommandMeta&>(eval_cmd) = cmd;
  eval_cmd.ArchiveID = cmd.ArchiveID;
  eval_cmd.CutoffBusinessDateLocal = cmd.CutoffBusinessDateLocal;
  eval_cmd.ArchivePath = cmd.ArchivePath;
  eval_cmd.ManifestPath = cmd.ManifestPath;
  eval_cmd.Mode = cmd.Mode;
  auto e = evaluateArchiveApplyPlan(ctx, eval_cmd);
  if (!e) {
    AuditOutcome(ctx, audit, "archive apply plan failed", e.error());
    return Fail(e.error());
  }
  ArchiveApplyPlan& plan = e->Plan;
  // Deleting financial rows is never a side effect of planning: the operator confirms the very
  // archive that was verified by its SHA-256.
  if (e->Ready && std::string(TrimSpace(cmd.ConfirmArchiveSHA256)) != plan.Verification.ComputedSHA256) {
    e->Ready = false;
    plan.Blocked = true;
    // Replaces the list without losing anything: a ready evaluation has no reasons.
    plan.BlockReasons = std::vector<std::string>{"destructive_apply_not_confirmed"};
  }
  if (!e->Ready) {
    AuditSuccess(ctx, audit, "archive apply plan blocked",
                 {{"cutoff_business_date_local", plan.CutoffBusinessDateLocal},
                  {"blocked", plan.Blocked},
                  {"block_reason_count", static_cast<std::int64_t>(plan.BlockReasons ? plan.BlockReasons->size() : 0)},
                  {"result_mode", plan.ResultMode}});
    // The plan is a reference into the evaluation, so without the move it would be copied.
    return std::move(plan);
  }
  // The repository receives the cut-off and no archive id. What ties the deleted rows to this
  // archive is the evaluation above, with its cut-off and count checks, so the call must use the
  // very cut-off that was evaluated.
  auto deleted = repo_->ApplyStorageArchiveDestructive(ctx, e->Cutoff);
  if (!deleted) {
    // Whatever kind the database error carries (a broken foreign key reads as an invalid operation),
    // a failed apply is the server's: the request was right.
    Error err = Error::Wrapping("storage archive destructive apply: " + deleted.error().message(), {deleted.error()},
                                &domainerror::kErrStorageArchiveApplyFailed);
    AuditOutcome(ctx, audit, "archive destructive apply failed", err, {{"cutoff_business_date_local", e->Cutoff}});
    return Fail(err);
  }
  plan.GeneratedAt = clock_->Now();
  plan.ResultMode = "destructive_apply";
  plan.RuntimeRowsDeleted = true;
  plan.Blocked = false;
  plan.BlockReasons = std::nullopt;
  // From here on the field reports the rows deleted and no longer the rows that were eligible.
  plan.EligibleCounts = *deleted;
  AuditLifecycle(ctx, audit, "archive destructive apply completed",
                 {{"cutoff_business_date_local", e->Cutoff}, {"result_mode", plan.ResultMode},
                  {"runtime_rows_deleted", true}});
  return std::move(plan);
}

// Runs the same evaluation as the apply plan and breaks the result down into separate flags for
// display. It deletes nothing and asks for no confirmation, so a ready report still leaves the
// hash to be confirmed in the apply plan.
Result<ArchiveApplyReadiness> Service::BuildArchiveApplyReadiness(const Context& ctx,
                                                                  const ArchiveApplyReadinessCommand& cmd) const {
  const Audit audit = MakeAudit("storage_archive.apply_readiness", "storage_archive", "read", cmd.ArchiveID, cmd);
  AuditTrace(ctx, audit, "archive apply readiness requested",
             {{"cutoff_business_date_local", std::string(TrimSpace(cmd.CutoffBusinessDateLocal))}});
  if (Status s = CheckOperator(ctx, *auth_, sessions_, cmd); !s) {
    AuditOutcome(ctx, audit, "archive apply readiness denied", s.error());
    return Fail(s.error());
  }
  auto e = evaluateArchiveApplyPlan(ctx, cmd);
  if (!e) {
    AuditOutcome(ctx, audit, "archive apply readiness failed", e.error());
    return Fail(e.error());
  }
  const ArchiveApplyPlan& plan = e->Plan;
  // An absent list becomes an empty one, so the size and the lookups below need no further test.
  const std::vector<std::string> reasons = plan.BlockReasons.value_or(std::vector<std::string>{});
  AuditSuccess(ctx, audit, "archive apply readiness completed",
               {{"blocked", plan.Blocked}, {"block_reason_count", static_cast<std::int64_t>(reasons.size())}});
  auto has = [&](std::string_view r) { return std::find(reasons.begin(), reasons.end(), r) != reasons.end(); };
  ArchiveApplyReadiness r;
  r.GeneratedAt = plan.GeneratedAt;
  r.CutoffBusinessDateLocal = plan.CutoffBusinessDateLocal;
  r.ArchiveID = plan.ArchiveID;
  r.ArchiveSHA256 = plan.ArchiveSHA256;
  r.DestructiveApplySupported = plan.DestructiveApplySupported;
  r.ArchiveVerified = archive::archiveApplyVerificationReady(plan.Verification);
  // Covers the manifest's presence and version; the remaining checks of the summary are part of
  // ArchiveVerified.
  r.ManifestVerified = plan.Verification.ManifestExists && plan.Verification.ManifestVersionMatched;
  r.SnapshotPayloadVerified = plan.Verification.SnapshotPayloadPresent && !has("archive_snapshot_payload_missing");
  // Derived from the reason codes and not from the counts, so renaming a code in the evaluation
  // without changing it here would leave this flag true.
  r.RuntimeScopeVerified = !has("invalid_cutoff") && !has("future_cutoff") && !has("archive_counts_mismatch") &&
                           !has(kAlreadyApplied) && !has("pending_edge_to_cloud_outbox") &&
                           !has("open_operational_boundary");
  r.BlockingOutboxCount = plan.BlockingOutboxMessages;
  r.PendingEdgeToCloudOutbox = r.BlockingOutboxCount > 0;
  // The last value is true when any of the three numbers is above zero: 0 orders, 1 shift and 0
  // cash sessions give true.
  r.OpenOperationalBoundaries = {plan.ActiveOrders, plan.OpenShifts, plan.OpenCashSessions,
                                 plan.ActiveOrders > 0 || plan.OpenShifts > 0 || plan.OpenCashSessions > 0};
  r.ProtectedData = plan.Protected;
  r.BlockReasons = plan.BlockReasons;
  // The empty list also catches reasons with no flag of their own, such as archive_cutoff_mismatch
  // or invalid_runtime_clock.
  r.ReadyForDestructiveApply = r.DestructiveApplySupported && r.ArchiveVerified && r.ManifestVerified &&
                               plan.Verification.SnapshotPayloadPresent && r.RuntimeScopeVerified && reasons.empty();
  // An archive already applied gets its own sentence, because retrying it needs no repair, unlike
  // the other blocked cases.
  r.HumanSummary = r.ReadyForDestructiveApply ? "archive is verified and runtime scope is ready for destructive apply"
                   : has(kAlreadyApplied)
                       ? "archive is already applied: its rows are no longer in the runtime database"
                       : "destructive archive apply is blocked until archive integrity and runtime safety checks pass";
  r.EligibleCounts = plan.EligibleCounts;
  r.ArchiveCounts = plan.ArchiveCounts;
  r.Verification = plan.Verification;
  r.EligibleTables = plan.EligibleTables;
  r.HeldOrders = plan.HeldOrders;
  return r;
}

}  // namespace norva::storage
