/*
 * Tallies backup outcomes under one mutex; a summary is copied out under that lock, so its counts
 * and last outcomes belong together.
 */
#include "common/platform/sqlitebackup/outcomes.h"

namespace norva::sqlitebackup {

void NamedBackupLedger::Record(const NamedBackupOutcome& outcome) {
  std::lock_guard lock(mu_);
  if (outcome.Succeeded) {
    ++summary_.Successes;
    summary_.LastSuccess = outcome;
  } else {
    ++summary_.Failures;
    summary_.LastFailure = outcome;
  }
}

NamedBackupSummary NamedBackupLedger::Summary() const {
  std::lock_guard lock(mu_);
  return summary_;
}

}  // namespace norva::sqlitebackup
