#include "backend/pos/store/repository.h"

#include "backend/outbox/store/repository.h"
#include "backend/platform/sqlite/store_support.h"

namespace norva::posstore {

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db, std::vector<Option> options) {
  return std::make_shared<Repository>(std::move(db), std::move(options));
}

Repository::Repository(std::shared_ptr<sqldb::Db> db, std::vector<Option> options) : db_(std::move(db)) {
  Construction construction(*this);
  // The outbox slot holds the outbox store over the composite's own handle from the start: every
  // write command ends with the outbox. An option may put another store there.
  WithOutboxRepository(outbox::store::NewRepository(db_))(construction);
  for (const Option& option : options) {
    if (option) option(construction);
  }
}

sqldb::Runner& Repository::execer(const Context& ctx) const { return sqlite::StatementRunner(ctx, *db_); }
sqldb::Runner& Repository::queryer(const Context& ctx) const { return sqlite::StatementRunner(ctx, *db_); }

// ---------------------------------------------------------------------------------------------
// what the event streams read

Result<std::string> Repository::NotificationStoreRevision(const Context& ctx, std::string_view node_device_id) {
  std::int64_t count = 0;
  std::optional<std::string> latest;
  if (Status s = queryer(ctx)
                     .QueryRowContext(ctx, "SELECT COUNT(*),MAX(updated_at) FROM ui_notifications WHERE node_device_id=?",
                                      {node_device_id})
                     .Scan(count, latest);
      !s) {
    return Fail(sqlite::NormalizeErr(s.error()));
  }
  return std::to_string(count) + "|" + latest.value_or("");
}

}  // namespace norva::posstore
