#pragma once
// For tests of provider money on the checkout site (checkout_site_fixture.h): a delivery order bound to
// a provider delivery order through integration int-1, the provider facts about it as the delivery
// payment executor hands them over, the delivery projection of hand-entered orders as these flows
// meet it, the external pricing and fulfilment that make an order's provider commission, and the
// delivery fulfilment projection's two sinks, recording.

#include <functional>
#include <string>
#include <vector>

#include "backend/delivery/testing/fulfillment_fixture.h"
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

// Provider pricing of the order (a tenth of the included prices is the provider's commission, so 100
// of five teas) and the accepted intake its system fulfilment needs; with the fulfilment record below.
inline std::string ExternalPricingSQL(const std::string& order_id, const std::string& delivery) {
  return "UPDATE orders SET external_pricing_json = '{\"source_connection_id\":\"conn-1\",\"revision\":1,"
         "\"commission_basis_points\":1000,\"commission_calculation_basis\":\"before_discounts_after_tax\","
         "\"extraction_order\":[\"commission\",\"tax\",\"discounts_surcharges\",\"named_fees\"]}' WHERE id = '" +
         order_id + "';" + delivery::testing::AcceptedIntakeSQL(delivery, order_id);
}
inline delivery::Fulfillment SystemFulfillment(const std::string& order_id, const std::string& delivery) {
  delivery::Fulfillment f = delivery::testing::FulfillmentRecord("f-" + order_id, order_id, delivery::kOriginSystem,
                                                                 delivery::kModeDelivery,
                                                                 ParseRFC3339("2024-05-01T09:30:00Z").value());
  f.DeliveryOrderID = delivery;
  return f;
}

// The delivery fulfilment projection as the checkout service tells it: every financial state and
// every confirmed commission recorded ("state:<order>:<state>", "commission:<order>:<amount>"), each
// answered with Answer.
class RecordingFulfillmentProjection final : public app::SystemFinancialProjectionSink,
                                             public app::ProviderCommissionProjectionSink {
 public:
  Status RecordSystemFinancialState(const Context&, std::string_view order_id, std::string_view state,
                                    Time) override {
    calls.push_back("state:" + std::string(order_id) + ":" + std::string(state));
    return Answer;
  }
  Status RecordProviderCommission(const Context&, std::string_view order_id, const app::ProviderCommissionProof& proof,
                                  Time) override {
    calls.push_back("commission:" + std::string(order_id) + ":" + std::to_string(proof.Amount));
    return Answer;
  }
  std::vector<std::string> calls;
  Status Answer = Ok();
};

}  // namespace norva::checkout::test_site
