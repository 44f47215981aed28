#pragma once
// The outbox store: the local event journal, the producer sequence, the sync outbox and the recovery
// audit, in SQL of its own. Every statement runs on the transaction the context carries, else on the
// database handle; none opens a transaction. Times are written in the stored form and database errors
// become the shared kinds (store_support.h).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/outbox/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::outbox::store {

class Repository final : public Operations {
 public:
  explicit Repository(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)) {}

  // Every operation of operations.inc, each documented there.
#define NORVA_SLOT_OP NORVA_DECLARE_OVERRIDE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_OVERRIDE_OP
#include "backend/outbox/store/operations.inc"

 private:
  // The statement runner and the query runner for one statement: the context's transaction, else
  // the handle.
  sqldb::Runner& execer(const Context& ctx) const;
  sqldb::Runner& queryer(const Context& ctx) const;

  // The failed attempts of MarkOutboxRetryableFailure and MarkOutboxFailed, which differ only in the
  // status a row within the maximum gets.
  Status markAttemptFailed(const Context& ctx, std::string_view id, std::string_view error_text,
                           const std::optional<std::string>& next_retry_at, std::string_view now, int max_attempts,
                           std::string_view status_within_maximum);

  const std::shared_ptr<sqldb::Db> db_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db);

}  // namespace norva::outbox::store
