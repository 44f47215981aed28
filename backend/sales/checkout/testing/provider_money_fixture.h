#pragma once
// For tests of provider money on the checkout site (checkout_site_fixture.h): a delivery order bound to
// a provider delivery order through integration int-1, the provider facts about it as the delivery
// payment executor hands them over, and the delivery projection of hand-entered orders as these flows
// meet it.

#include <functional>
#include <string>
#include <vector>

#include "backend/sales/checkout/app/service.h"
#include "backend/sales/checkout/testing/checkout_site_fixture.h"
#include "common/platform/base/time.h"

namespace norva::checkout::test_site {

inline const std::string kFactHash(64, 'a');

// A delivery order of rest-1 on node-1 (five teas, 1000) with its guest and the system order creation
// that binds delivery order `delivery` to it through int-1.
inline std::string DeliveryOrderSQL(const std::string& id, const std::string& delivery) {
  return "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, status, fulfillment_mode, table_name, "
         "guest_count, opened_at, created_at, updated_at, currency_code) VALUES ('" +
         id + "', 'edge-" + id +
         "', 'rest-1', 'node-1', 'open', 'delivery', '', 1, '2024-05-01T09:30:00Z', '2024-05-01T09:30:00Z', "
         "'2024-05-01T09:30:00Z', 'RUB');"
         "INSERT INTO order_guests (id, order_id, sequence_no, created_at, updated_at) VALUES ('g-" +
         id + "', '" + id + "', 1, '2024-05-01T09:30:00Z', '2024-05-01T09:30:00Z');" + TeaLineSQL(id, "l-" + id, 5) +
         "INSERT INTO system_delivery_order_creations (delivery_order_id, command_id, integration_id, restaurant_id, "
         "payload_hash, order_id, created_at) VALUES ('" +
         delivery + "', 'create-" + delivery + "', 'int-1', 'rest-1', '" + kFactHash + "', '" + id +
         "', '2024-05-01T09:30:00Z');";
}

// A payment fact of provider "prov" (merchant "merch") about the delivery order, by card in RUB.
inline app::ExternalSettlementCommand PaymentFact(const std::string& transaction, std::int64_t amount,
                                                  const std::string& delivery = "d-1") {
  return app::ExternalSettlementCommand{.CommandID = "cmd-" + transaction,
                                        .NodeDeviceID = "node-1",
                                        .RestaurantID = "rest-1",
                                        .DeliveryOrderID = delivery,
                                        .IntegrationID = "int-1",
                                        .ProviderID = "prov",
                                        .MerchantAccountID = "merch",
                                        .TransactionID = transaction,
                                        .MethodCode = "card",
                                        .Amount = amount,
                                        .Currency = "RUB",
                                        .OccurredAt = ParseRFC3339("2024-05-01T09:45:00Z").value(),
                                        .PayloadHash = kFactHash};
}

// A refund (or void) fact of the payment fact `original`.
inline app::ExternalCompensationCommand ReversalFact(const std::string& transaction, const std::string& original,
                                                     std::int64_t amount, const std::string& type = "refund") {
  app::ExternalCompensationCommand cmd;
  static_cast<app::ExternalSettlementCommand&>(cmd) = PaymentFact(transaction, amount);
  cmd.FactType = type;
  cmd.OriginalTransactionID = original;
  return cmd;
}

// The delivery projection of hand-entered orders: every call recorded, each answered as that projection
// answers an integration-created order, which it leaves alone. OnClose, when set, runs inside the
// closing transaction before the answer.
class RecordingManualProjection final : public app::ManualOrderProjectionSink,
                                        public precheck::ManualOrderProjectionSink {
 public:
  Status RecordManualFinancialClose(const Context&, std::string_view order_id, const shared::CommandMeta&,
                                    Time) override {
    calls.push_back("close:" + std::string(order_id));
    if (OnClose) OnClose();
    return Ok();
  }
  Status RecordManualChildFinancialClose(const Context&, std::string_view order_id, const shared::CommandMeta&,
                                         Time) override {
    calls.push_back("child:" + std::string(order_id));
    return Ok();
  }
  Status RecordManualPrecheckChange(const Context&, std::string_view order_id, const shared::CommandMeta&,
                                    Time) override {
    calls.push_back("precheck:" + std::string(order_id));
    return Ok();
  }
  std::vector<std::string> calls;
  std::function<void()> OnClose;
};

}  // namespace norva::checkout::test_site
