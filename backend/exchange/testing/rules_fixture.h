#pragma once
// What the rule tests share: the apply time and the check of a refusal's exact text and kind.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::exchange::inbound::rules_test_support {

// The one clock reading of an apply.
inline const Time kNow = Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}} + std::chrono::hours{19};

// The refusal text "invalid domain operation: <detail>", of the invalid-operation kind; an empty
// detail expects the check to pass.
inline ::testing::AssertionResult Refused(const Status& st, const std::string& detail) {
  if (detail.empty()) {
    if (st) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "refused: " << st.error().message();
  }
  if (st) return ::testing::AssertionFailure() << "passed, expected: " << detail;
  const std::string want = "invalid domain operation: " + detail;
  if (st.error().message() != want) return ::testing::AssertionFailure() << "got: " << st.error().message();
  if (!Is(st.error(), domainerror::kErrInvalidDomainOperation)) return ::testing::AssertionFailure() << "wrong kind";
  return ::testing::AssertionSuccess();
}

}  // namespace norva::exchange::inbound::rules_test_support
