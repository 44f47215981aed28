#include "backend/pos/store/repository.h"

#include "backend/exchange/store/repository.h"
#include "backend/notifications/store/repository.h"
#include "backend/outbox/store/repository.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/ticket/checker/store/repository.h"
#include "backend/ticket/store/repository.h"

namespace norva::posstore {

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db, std::vector<Option> options) {
  return std::make_shared<Repository>(std::move(db), std::move(options));
}

Repository::Repository(std::shared_ptr<sqldb::Db> db, std::vector<Option> options) : db_(std::move(db)) {
  Construction construction(*this);
  // With a handle, the outbox, notifications, exchange, ticket and checker slots hold their stores over
  // it from the start (every write command ends with the outbox; the info centre, the master-data
  // bookkeeping and checkout's ticket units were always answered, and the entrance checker reads the
  // ticket units beside its own settings). An option may put another store there.
  if (db_) {
    WithOutboxRepository(outbox::store::NewRepository(db_))(construction);
    WithNotificationsRepository(notifications::store::NewRepository(db_))(construction);
    WithExchangeRepository(exchange::store::NewRepository(db_))(construction);
    WithTicketRepository(ticket::store::NewRepository(db_))(construction);
    WithCheckerRepository(checker::store::NewRepository(db_))(construction);
  }
  for (const Option& option : options) {
    if (option) option(construction);
  }
}

sqldb::Runner& Repository::execer(const Context& ctx) const { return sqlite::StatementRunner(ctx, *db_); }
sqldb::Runner& Repository::queryer(const Context& ctx) const { return sqlite::StatementRunner(ctx, *db_); }

}  // namespace norva::posstore
