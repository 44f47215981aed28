/*
 * Builds the repository over a shared database handle and reads the journal's highest and lowest
 * row numbers through the runner picked from the context.
 */
#include "backend/outbox/store/repository.h"

#include "backend/platform/sqlite/store_support.h"

namespace norva::outbox::store {

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

sqldb::Runner& Repository::execer(const Context& ctx) const { return sqlite::StatementRunner(ctx, *db_); }
sqldb::Runner& Repository::queryer(const Context& ctx) const { return sqlite::StatementRunner(ctx, *db_); }

Result<LocalEventRevision> Repository::LatestLocalEventRevision(const Context& ctx) {
  LocalEventRevision revision;
  // One statement reads both bounds, so they describe the same moment. COALESCE turns the NULL of
  // an empty journal into 0; rows 3 to 9 give Latest 9, Earliest 3.
  if (Status s = queryer(ctx)
                     .QueryRowContext(ctx,
                                      "SELECT COALESCE((SELECT MAX(rowid) FROM local_event_log),0), "
                                      "COALESCE((SELECT MIN(rowid) FROM local_event_log),0)")
                     .Scan(revision.Latest, revision.Earliest);
      !s) {
    return Fail(sqlite::NormalizeErr(s.error()));
  }
  return revision;
}

}  // namespace norva::outbox::store
