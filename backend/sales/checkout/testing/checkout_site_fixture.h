#pragma once
// For checkout tests and benchmarks on a migrated database: the paired test site with its dining room,
// the menu seed, node-1's open cash session cs-1 at sp-1, the open order o-1 on tab-1, a cashier role
// (role-1) with every precheck and payment permission, a manager "emp-mgr" (PIN 9999) whose role holds
// "pos.precheck.cancel", and the precheck, checkout and payment services over the composite.

#include <memory>
#include <string>

#include "backend/catalog/store/repository.h"
#include "backend/delivery/store/repository.h"
#include "backend/modifier/store/repository.h"
#include "backend/payment/app/service.h"
#include "backend/payment/store/repository.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/printing/store/repository.h"
#include "backend/sales/checkout/app/payment_port.h"
#include "backend/sales/checkout/app/service.h"
#include "backend/sales/checkout/precheck/service.h"
#include "backend/sales/checkout/store/repository.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "backend/sales/pricing/app/service.h"
#include "testing/migrated_db.h"
#include "testing/pin_hash.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::checkout::test_site {

inline const std::string kCashierPermissions =
    testkit::GrantSQL({"pos.precheck.view", "pos.precheck.issue", "pos.precheck.reprint", "pos.precheck.cancel.request",
                       "pos.payment.cash", "pos.payment.card.manual", "pos.payment.other"});

// The manager emp-mgr (created after emp-1) with PIN 9999 and a role granting the cancel approval.
inline const std::string kManagerSQL =
    "INSERT INTO roles (id, name, permissions_json, active, created_at, updated_at) VALUES ('role-mgr', 'Manager', "
    "'{\"pos.precheck.cancel\":true}', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) VALUES "
    "('emp-mgr', 'rest-1', 'role-mgr', 'Boss', '" +
    testkit::TestPINHash("9999") + "', 1, '2024-05-01T09:00:05Z', '2024-05-01T09:00:05Z');";

inline std::string SiteSeedSQL() {
  using namespace order::store_test_seed;
  return std::string(testkit::kDiningSeedSQL) + kMenuSeedSQL + kOrderSeedSQL + kSalesPointSeedSQL +
         kCashSessionSeedSQL + kCashierPermissions + ";" + kManagerSQL;
}

// An untaxed tea line of the order: quantity × 200.
inline std::string TeaLineSQL(const std::string& order_id, const std::string& line_id, int quantity,
                              const std::string& status = "active", const std::string& item = "mi-tea") {
  return "INSERT INTO order_lines (id, order_id, menu_item_id, catalog_item_id, name, quantity, unit_price, "
         "total_price, currency_code, status, created_at, updated_at) VALUES ('" +
         line_id + "', '" + order_id + "', '" + item + "', 'ci-tea', 'Tea', " + std::to_string(quantity) +
         ", 200, " + std::to_string(quantity * 200) + ", 'RUB', '" + status +
         "', '2024-05-01T09:31:00Z', '2024-05-01T09:31:00Z');";
}

// A further open dine-in order of emp-1's shift on tab-1 with its guest.
inline std::string OrderSQL(const std::string& id, const std::string& device = "node-1") {
  return "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, table_name, "
         "guest_count, opened_at, created_at, updated_at, currency_code) VALUES ('" +
         id + "', 'edge-" + id + "', 'rest-1', '" + device +
         "', 'sh-1', 'open', 'tab-1', 'T1', 1, '2024-05-01T09:30:00Z', '2024-05-01T09:30:00Z', "
         "'2024-05-01T09:30:00Z', 'RUB');"
         "INSERT INTO order_guests (id, order_id, sequence_no, created_at, updated_at) VALUES ('g-" +
         id + "', '" + id + "', 1, '2024-05-01T09:30:00Z', '2024-05-01T09:30:00Z');";
}

// The print ports of the checkout service as a test sees them: every check copy asked for (its sales
// point and command id) and every job retried, each answered with success.
class RecordingPrints final : public app::PrintEnqueuer, public app::PrintRetrier {
 public:
  Status EnqueueForClosedCheck(const Context&, const app::PrintInput&) override { return Ok(); }
  Status EnqueueKitchenServiceForOrder(const Context&, std::string_view, std::string_view, Time) override {
    return Ok();
  }
  Status EnqueueCheckReprint(const Context&, const app::CheckReprintPrintInput& in) override {
    reprints.push_back(in.SalesPointID + "|" + in.CommandID);
    return Ok();
  }
  Result<printing::PrintJob> RetryPrintJobAsOperator(const Context&, std::string_view job_id,
                                                     const shared::CommandMeta&) override {
    retried.emplace_back(job_id);
    return printing::PrintJob{};
  }
  std::vector<std::string> reprints;
  std::vector<std::string> retried;
};

struct Services {
  std::shared_ptr<posstore::Repository> Repo;
  std::shared_ptr<payment::app::Service> Payments;
  std::shared_ptr<precheck::Service> Prechecks;
  std::shared_ptr<app::Service> Checks;
};

// The pricing service as the checkout's calculator.
class PricingPort final : public precheck::PricingCalculator {
 public:
  explicit PricingPort(std::shared_ptr<pricing::app::Service> pricing) : pricing_(std::move(pricing)) {}
  Result<pricing::CalculationResult> CalculateOrderPricing(const Context& ctx, std::string_view order_id) override {
    return pricing_->CalculateOrderPricing(ctx, order_id);
  }

 private:
  std::shared_ptr<pricing::app::Service> pricing_;
};

// The services over the database, on the clock; the repository may be a counting one built over the
// same slots (Slots).
inline std::vector<posstore::Option> Slots(const std::shared_ptr<sqldb::Db>& db) {
  std::vector<posstore::Option> options = order::app::OrderSiteStores(db);
  options.push_back(posstore::WithCheckoutRepository(store::NewRepository(db)));
  options.push_back(posstore::WithPaymentRepository(payment::store::NewRepository(db)));
  options.push_back(posstore::WithCatalogRepository(catalog::store::NewRepository(db)));
  options.push_back(posstore::WithModifierRepository(modifier::store::NewRepository(db)));
  options.push_back(
      posstore::WithPrintRepository(printing::store::NewRepository(db, std::make_shared<sqlite::TxManager>(db))));
  // The fulfilments that provider commissions read.
  options.push_back(posstore::WithDeliveryRepository(delivery::store::NewRepository(db)));
  return options;
}

inline Services NewServices(const std::shared_ptr<sqldb::Db>& db, std::shared_ptr<posstore::Repository> repo,
                            std::shared_ptr<const clock::Clock> clock, std::shared_ptr<tx::Manager> tx,
                            std::shared_ptr<idgen::Generator> ids, std::chrono::milliseconds wait = {},
                            std::shared_ptr<auth::app::ManagerPinApprover> manager_pins = nullptr) {
  (void)db;
  if (!manager_pins) manager_pins = std::make_shared<auth::app::ManagerPinApprover>();
  const shared::ServiceDeps<posstore::Repository> usual{repo, tx, ids, clock};
  const shared::SessionPolicy sessions = testkit::SiteTestSessions(clock);
  auto pricing_port = std::make_shared<PricingPort>(pricing::app::NewService(usual, sessions));
  Services s{.Repo = repo};
  s.Payments = payment::app::NewService(usual, sessions);
  s.Prechecks = precheck::NewService(
      usual, precheck::ServiceSettings{.Sessions = sessions,
                                       .Pricing = pricing_port,
                                       .ManagerPins = manager_pins});
  s.Checks = app::NewService(usual, app::ServiceSettings{.Sessions = sessions,
                                                         .Payments = std::make_shared<app::PaymentServicePort>(s.Payments),
                                                         .Pricing = pricing_port,
                                                         .ManagerPins = manager_pins,
                                                         .PrintConfirmationWait = wait});
  return s;
}

}  // namespace norva::checkout::test_site
