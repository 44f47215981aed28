#include "backend/platform/domainerror/domainerror.h"

#include <gtest/gtest.h>

#include <string>

namespace norva::domainerror::domainerror_test {

const ErrorKind* const kSpecific[] = {
    &kErrSourceMenuItemRequiresExternalOrder, &kErrMenuItemOfAnotherSource,
    &kErrQuarantinedItemRequiresExternalOrder, &kErrTransferPreviewStale,
    &kErrTransferBlockedByPayment,            &kErrIdempotencyKeyReused,
    &kErrExpectedVersionStale,                &kErrStateTransitionNotAllowed,
    &kErrDeliveryOrderingUnavailable,         &kErrDeliveryReadyAtExpired,
    &kErrDeliveryPriceApprovalRequired,       &kErrDeliveryPriceComparisonChanged,
    &kErrDeliveryIntakeExpired,               &kErrDeliveryNumberBlockExhausted,
};

TEST(DomainErrorKinds, SameTextIsNotTheKind) {
  Error look_alike = Error::New("not found");
  EXPECT_EQ(look_alike.message(), Error(kErrNotFound).message());
  EXPECT_FALSE(Is(look_alike, kErrNotFound));
  // Wrapping only the text of a kinded error keeps the outer kind alone in the chain.
  Error text_only = Wrap(kErrForbidden, Error(kErrNotFound).message());
  EXPECT_EQ(text_only.message(), "forbidden: not found");
  EXPECT_TRUE(Is(text_only, kErrForbidden));
  EXPECT_FALSE(Is(text_only, kErrNotFound));
}

TEST(DomainErrorKinds, SpecificErrorsAreThemselvesAndInvariantViolations) {
  for (const ErrorKind* kind : kSpecific) {
    Error plain(*kind);
    SCOPED_TRACE(plain.message());
    EXPECT_EQ(plain.message(), "domain invariant violation: " + std::string(kind->text()));
    EXPECT_TRUE(Is(plain, *kind));
    EXPECT_TRUE(Is(plain, kErrDomainInvariantViolation));
    EXPECT_FALSE(Is(Error(kErrDomainInvariantViolation), *kind));
    for (const ErrorKind* other : kSpecific) {
      if (other == kind) continue;
      EXPECT_FALSE(Is(plain, *other)) << other->text();
    }

    Error rewrapped = Wrap("assign delivery number", Wrap(*kind, std::string_view("order 0190abcd")));
    EXPECT_TRUE(Is(rewrapped, *kind));
    EXPECT_TRUE(Is(rewrapped, kErrDomainInvariantViolation));
  }
  EXPECT_EQ(Error(kErrDeliveryNumberBlockExhausted).message(),
            "domain invariant violation: delivery number block is exhausted");
}

TEST(DomainErrorKinds, ErrorWrappingTwoKindsIsBoth) {
  Error both = Wrap(kErrForbidden, Wrap(kErrNotFound, std::string_view("session 0190")));
  EXPECT_EQ(both.message(), "forbidden: not found: session 0190");
  EXPECT_TRUE(Is(both, kErrForbidden));
  EXPECT_TRUE(Is(both, kErrNotFound));
  EXPECT_FALSE(Is(both, kErrInvalidDomainOperation));

  Error joined = Join(Error(kErrDuplicateCommand), Wrap(kErrSaleUnavailable, std::string_view("stop list")));
  EXPECT_TRUE(Is(joined, kErrDuplicateCommand));
  EXPECT_TRUE(Is(joined, kErrSaleUnavailable));
}

}  // namespace norva::domainerror::domainerror_test
