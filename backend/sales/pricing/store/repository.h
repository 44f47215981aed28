#pragma once
// The pricing store: the discounts and surcharges (named fees among them) applied to orders, the
// restaurants' delivery settings, and reads of the tax profiles, tax rules and pricing policies that
// the cloud keeps. Every statement runs on the transaction the context carries, else on the database
// handle; none opens a transaction.
//
// Stored forms: times in the stored UTC text (a parse failure reads back as the zero time), booleans
// as 1 and 0 (true only when exactly 1), absent optional texts as NULL, pinned allocations as a JSON
// array of {"order_line_id","line_subtotal_minor","amount_minor"} and no pins as NULL.

#include <memory>

#include "backend/sales/pricing/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::pricing::store {

class Repository final : public Operations {
 public:
  explicit Repository(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)) {}

  // Every operation of operations.inc, each documented there.
#define NORVA_SLOT_OP NORVA_DECLARE_OVERRIDE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_OVERRIDE_OP
#include "backend/sales/pricing/store/operations.inc"

 private:
  std::shared_ptr<sqldb::Db> db_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db);

}  // namespace norva::pricing::store
