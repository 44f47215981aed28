#pragma once
// The shared error kinds of the back-end and the specific business conflicts built on them.
//
// Business code adds no kinds of its own for failures that reach a terminal: it wraps one of these
// with a detail text (norva::Wrap(kErrNotFound, "order 0190...")), and the HTTP error mapping picks the
// status, the error code and the message key from the kinds. Kinds are compared by identity, never by
// text: an error that merely carries the same message is not that kind.

#include "common/platform/base/error.h"

namespace norva::domainerror {

// The twelve shared kinds, in declaration order.
inline constexpr ErrorKind kErrInvalidDomainOperation{"invalid domain operation"};
inline constexpr ErrorKind kErrNotFound{"not found"};
inline constexpr ErrorKind kErrDomainInvariantViolation{"domain invariant violation"};
inline constexpr ErrorKind kErrForbidden{"forbidden"};
inline constexpr ErrorKind kErrTooManyRequests{"too many requests"};
inline constexpr ErrorKind kErrDuplicateResource{"duplicate resource"};
inline constexpr ErrorKind kErrDuplicateCommand{"duplicate command"};
inline constexpr ErrorKind kErrSaleUnavailable{"sale unavailable"};
inline constexpr ErrorKind kErrCapabilityNotAvailable{"capability not available"};
inline constexpr ErrorKind kErrGuestsUnavailable{"guests unavailable"};
inline constexpr ErrorKind kErrGuestsCloudUnavailable{"guests cloud unavailable"};
inline constexpr ErrorKind kErrTransferDiscountBaseInsufficient{"transfer discount base insufficient"};
// The printer adapter a request needs has no session with the back-end (not connected, or lost while
// the request was under way): 503 "ADAPTER_UNAVAILABLE".
inline constexpr ErrorKind kErrAdapterUnavailable{"printer adapter unavailable"};

// The specific conflicts. Each refines kErrDomainInvariantViolation: its message is
// "domain invariant violation: <detail>" and an error of it is also of the invariant-violation kind.
inline constexpr ErrorKind kErrSourceMenuItemRequiresExternalOrder{"source menu item requires its external order",
                                                                   &kErrDomainInvariantViolation};
inline constexpr ErrorKind kErrMenuItemOfAnotherSource{"menu item belongs to another source",
                                                       &kErrDomainInvariantViolation};
inline constexpr ErrorKind kErrQuarantinedItemRequiresExternalOrder{"quarantined item requires its external order",
                                                                    &kErrDomainInvariantViolation};
inline constexpr ErrorKind kErrTransferPreviewStale{"transfer preview is stale", &kErrDomainInvariantViolation};
// No operation raises it today; the HTTP mapping still gives it a code of its own.
inline constexpr ErrorKind kErrTransferBlockedByPayment{"transfer blocked by payment in progress",
                                                        &kErrDomainInvariantViolation};
inline constexpr ErrorKind kErrIdempotencyKeyReused{"idempotency key reused with another payload",
                                                    &kErrDomainInvariantViolation};
inline constexpr ErrorKind kErrExpectedVersionStale{"expected version is stale", &kErrDomainInvariantViolation};
inline constexpr ErrorKind kErrStateTransitionNotAllowed{"state transition is not allowed",
                                                         &kErrDomainInvariantViolation};
inline constexpr ErrorKind kErrDeliveryOrderingUnavailable{"delivery ordering is unavailable",
                                                           &kErrDomainInvariantViolation};
inline constexpr ErrorKind kErrDeliveryReadyAtExpired{"delivery ready_at has expired", &kErrDomainInvariantViolation};
inline constexpr ErrorKind kErrDeliveryPriceApprovalRequired{"delivery price approval is required",
                                                             &kErrDomainInvariantViolation};
inline constexpr ErrorKind kErrDeliveryPriceComparisonChanged{"delivery price comparison changed",
                                                              &kErrDomainInvariantViolation};
inline constexpr ErrorKind kErrDeliveryIntakeExpired{"delivery intake expired", &kErrDomainInvariantViolation};
inline constexpr ErrorKind kErrDeliveryNumberBlockExhausted{"delivery number block is exhausted",
                                                            &kErrDomainInvariantViolation};

}  // namespace norva::domainerror
