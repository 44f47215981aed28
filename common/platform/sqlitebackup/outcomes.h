#pragma once
// What became of the named backups since the process started: how many were written and how many
// failed, and the last of each. The back-end keeps one ledger; the storage status shows it and the
// telemetry counts the same outcomes, so a backup that could not be written is seen where the operator
// looks, not only in the log.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/platform/base/time.h"

namespace norva::sqlitebackup {

// One named backup's outcome.
struct NamedBackupOutcome {
  std::string Backup;  // which named backup: its label, e.g. "backup_after_cash_session_close"
  bool Succeeded = false;
  Time At{};
  std::string Path;   // the copy written, on success
  std::string Error;  // the failure's text, on failure
};

struct NamedBackupSummary {
  std::int64_t Successes = 0;
  std::int64_t Failures = 0;
  std::optional<NamedBackupOutcome> LastSuccess;
  std::optional<NamedBackupOutcome> LastFailure;
};

// Safe from any number of threads.
class NamedBackupLedger {
 public:
  void Record(const NamedBackupOutcome& outcome);
  NamedBackupSummary Summary() const;

 private:
  mutable std::mutex mu_;
  NamedBackupSummary summary_;
};

}  // namespace norva::sqlitebackup
