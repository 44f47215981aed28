#pragma once
// The cash store: cash sessions, their drawer events, and the close summary computed from the
// session's payments, refunds and cancellations, drawer events and waiters. Every statement runs on
// the transaction the context carries, else on the database handle; none opens a transaction.

#include <memory>
#include <string_view>

#include "backend/cash/store/operations.h"
#include "backend/topology/domain/topology.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::cash::store {

// Where the close summary reads the sales point's name and label (the topology store).
class SalesPointReader {
 public:
  virtual ~SalesPointReader() = default;
  virtual Result<topology::SalesPoint> GetSalesPoint(const Context& ctx, std::string_view id) = 0;
};

// The reader over a store that offers GetSalesPoint (the topology store).
template <class Store>
std::shared_ptr<SalesPointReader> SalesPointReaderOf(std::shared_ptr<Store> store) {
  class Reader final : public SalesPointReader {
   public:
    explicit Reader(std::shared_ptr<Store> s) : store_(std::move(s)) {}
    Result<topology::SalesPoint> GetSalesPoint(const Context& ctx, std::string_view id) override {
      return store_->GetSalesPoint(ctx, id);
    }

   private:
    std::shared_ptr<Store> store_;
  };
  return std::make_shared<Reader>(std::move(store));
}

class Repository final : public Operations {
 public:
  // sales_points may be null: the summary then leaves the sales point's name and label empty.
  Repository(std::shared_ptr<sqldb::Db> db, std::shared_ptr<SalesPointReader> sales_points)
      : db_(std::move(db)), sales_points_(std::move(sales_points)) {}

  // Every operation of operations.inc, each documented there.
#define NORVA_SLOT_OP NORVA_DECLARE_OVERRIDE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_OVERRIDE_OP
#include "backend/cash/store/operations.inc"

 private:
  std::shared_ptr<sqldb::Db> db_;
  std::shared_ptr<SalesPointReader> sales_points_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db,
                                          std::shared_ptr<SalesPointReader> sales_points = nullptr);

}  // namespace norva::cash::store
