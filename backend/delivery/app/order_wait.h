#pragma once
// Facts about a delivery order the node has no order of: a courier (fulfilment) fact, a payment, a
// refund or a void. Such a fact waits for its order and is decided again once the order is made. When
// the order will never be made here (the node refused its create, or no create came before the
// generation was fenced, after which the inbox takes none), the fact could never be applied and would
// hold the generation's fence open for ever, so the restaurant's delivery duty could never move to
// another node. It ends instead as a rejected result whose code says why, a money fact's evidence
// parked for reconciliation under that code. Every executor of such a fact asks here, at the one point
// where it would wait for its order, and ends the fact with the code it is given.

#include <optional>
#include <string>

#include "backend/delivery/app/ports.h"
#include "backend/delivery/domain/inbox.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::delivery::app {

enum class waitingFactKind {
  kFulfillment,  // a courier fact
  kPayment,      // a provider's payment
  kRefund,       // a provider's refund or void
};

// The codes a fact ends with when its order will not come. A fulfilment fact's are its result's
// codes; a money fact's are its evidence's reconciliation codes, and its result's code is
// "DELIVERY_FINANCIAL_" followed by the upper-case code (DELIVERY_FINANCIAL_ORDER_NOT_PAYABLE,
// DELIVERY_FINANCIAL_ORDER_NOT_REFUNDABLE).
inline constexpr char kFulfillmentOrderNotAccepted[] = "DELIVERY_FULFILLMENT_ORDER_NOT_ACCEPTED";
inline constexpr char kFulfillmentOrderNotFulfillable[] = "DELIVERY_FULFILLMENT_ORDER_NOT_FULFILLABLE";
inline constexpr char kPaymentOrderNotPayable[] = "order_not_payable";
inline constexpr char kRefundOrderNotRefundable[] = "order_not_refundable";

// The code the stored command of the given kind ends with, or nothing while its order may still come.
Result<std::optional<std::string>> endOfOrderWait(const Context& ctx, orderArrivalJournal& inbox,
                                                  const inbox::DeliveryCommand& command, waitingFactKind kind);

}  // namespace norva::delivery::app
