/*
 * Pins down how errors are matched: by the address of a kind or the identity of a record, never by
 * text. The cases build chains with Wrap, Join and WithPayload and then question the outermost
 * error, so each answer has to come through the causes. The last part drives the NORVA_TRY macro
 * through two small functions that can fail.
 */
#include "common/platform/base/error.h"

#include <gtest/gtest.h>

#include "common/platform/base/result.h"

namespace norva {
namespace error_test {

constexpr ErrorKind kBase{"base failure"};
constexpr ErrorKind kRefined{"refined detail", &kBase};
constexpr ErrorKind kOther{"other failure"};

struct RetryAfter {
  double seconds;
};

TEST(ErrorKinds, IdentityNotText) {
  Error same_text = Error::New("base failure");
  EXPECT_EQ(same_text.message(), Error(kBase).message());
  EXPECT_FALSE(Is(same_text, kBase));
  EXPECT_TRUE(Is(Error(kBase), kBase));
}

TEST(ErrorKinds, RefinedKindIsItselfAndItsParent) {
  Error e(kRefined);
  EXPECT_EQ(e.message(), "base failure: refined detail");
  EXPECT_TRUE(Is(e, kRefined));
  EXPECT_TRUE(Is(e, kBase));
  // Refinement runs one way: the parent kind is not the refined one.
  EXPECT_FALSE(Is(Error(kBase), kRefined));

  Error again = Wrap(kRefined, "order 42");
  EXPECT_EQ(again.message(), "base failure: refined detail: order 42");
  EXPECT_TRUE(Is(again, kRefined));
  EXPECT_TRUE(Is(again, kBase));
}

TEST(ErrorKinds, WrappingKeepsEveryKindInTheChain) {
  Error inner = Wrap(kOther, "disk full");
  Error outer = Wrap(kBase, inner);
  EXPECT_EQ(outer.message(), "base failure: other failure: disk full");
  EXPECT_TRUE(Is(outer, kBase));
  EXPECT_TRUE(Is(outer, kOther));

  Error prefixed = Wrap("load config file x.json", outer);
  EXPECT_EQ(prefixed.message(), "load config file x.json: base failure: other failure: disk full");
  EXPECT_TRUE(Is(prefixed, kOther));

  // Wrapping only the text of another error keeps the kind alone.
  Error text_only = Wrap(kBase, std::string_view(inner.message()));
  // The string_view picks the detail overload, so inner itself never becomes a cause.
  EXPECT_TRUE(Is(text_only, kBase));
  EXPECT_FALSE(Is(text_only, kOther));
}

TEST(ErrorKinds, JoinAnswersForAnyCause) {
  Error joined = Join(Wrap(kBase, "work"), Error(kOther));
  // Join puts a newline between the messages, not ": ".
  EXPECT_EQ(joined.message(), "base failure: work\nother failure");
  EXPECT_TRUE(Is(joined, kBase));
  EXPECT_TRUE(Is(joined, kOther));
  EXPECT_FALSE(Is(joined, kRefined));
}

TEST(ErrorKinds, PayloadFoundThroughWrapping) {
  Error limited = Error(kBase).WithPayload(RetryAfter{29.2});
  Error outer = Wrap("login", limited);
  ASSERT_NE(As<RetryAfter>(outer), nullptr);
  EXPECT_DOUBLE_EQ(As<RetryAfter>(outer)->seconds, 29.2);
  EXPECT_EQ(As<RetryAfter>(Error(kBase)), nullptr);
  // Holds because Wrap stores a copy of limited, which shares its record; a fresh Error(kBase) has
  // another record.
  EXPECT_TRUE(IsSame(outer, limited));
  EXPECT_FALSE(IsSame(outer, Error(kBase)));
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(kBase, "odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  // The macro's temporary is named after the source line, so two uses in one scope need separate
  // lines.
  NORVA_TRY(int half, Half(v));
  NORVA_TRY(int quarter, Half(half));
  return quarter;
}

TEST(ResultMacros, TryReturnsTheFirstError) {
  EXPECT_EQ(Quarter(8).value(), 2);
  // Half(6) gives 3, then Half(3) fails, so the error comes from the second step.
  auto r = Quarter(6);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "base failure: odd");
}

}  // namespace error_test
}  // namespace norva
