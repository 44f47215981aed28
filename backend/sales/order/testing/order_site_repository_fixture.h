#pragma once
// For tests and benchmarks on a migrated database: the composite's slots of every store that opening
// and pricing an order and adding its lines read (the operator-session stores, orders, pricing,
// restaurants, floor, menu and modifiers, catalog, stock, recipes, kitchen tickets, checkout, payments
// and the print queue). Test composites derive from posstore::Repository with these options to count or fault
// single reads.

#include <memory>
#include <vector>

#include "backend/auth/store/repository.h"
#include "backend/catalog/store/repository.h"
#include "backend/inventory/store/repository.h"
#include "backend/kitchen/store/repository.h"
#include "backend/cash/store/repository.h"
#include "backend/menu/store/repository.h"
#include "backend/modifier/store/repository.h"
#include "backend/payment/store/repository.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/printing/store/repository.h"
#include "backend/pos/store/repository.h"
#include "backend/recipe/store/repository.h"
#include "backend/reference/store/repository.h"
#include "backend/sales/checkout/store/repository.h"
#include "backend/sales/order/store/repository.h"
#include "backend/sales/pricing/store/repository.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/store/repository.h"
#include "backend/topology/store/repository.h"

namespace norva::order::app {

inline std::vector<posstore::Option> OrderSiteStores(const std::shared_ptr<sqldb::Db>& db) {
  return {posstore::WithAuthRepository(auth::store::NewRepository(db)),
          posstore::WithStaffRepository(staff::store::NewRepository(db)),
          posstore::WithTerminalRepository(terminal::store::NewRepository(db)),
          posstore::WithOrderRepository(order::store::NewRepository(db)),
          posstore::WithPricingRepository(pricing::store::NewRepository(db)),
          posstore::WithReferenceRepository(reference::store::NewRepository(db)),
          posstore::WithTopologyRepository(topology::store::NewRepository(db)),
          posstore::WithMenuRepository(
              menu::store::NewRepository(db, menu::store::ModifierReaderOf(modifier::store::NewRepository(db)))),
          posstore::WithCatalogRepository(catalog::store::NewRepository(db)),
          posstore::WithInventoryRepository(inventory::store::NewRepository(db)),
          posstore::WithRecipeRepository(recipe::store::NewRepository(db)),
          posstore::WithKitchenRepository(kitchen::store::NewRepository(db)),
          posstore::WithCashRepository(cash::store::NewRepository(db)),
          // What order reads and deletes read of checkout, and the kitchen prints a delete cancels.
          posstore::WithCheckoutRepository(checkout::store::NewRepository(db)),
          posstore::WithPaymentRepository(payment::store::NewRepository(db)),
          posstore::WithPrintRepository(printing::store::NewRepository(db, std::make_shared<sqlite::TxManager>(db)))};
}

}  // namespace norva::order::app
