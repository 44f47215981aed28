#pragma once
// The error of a result a test expects to have failed. A result that succeeded fails the test at the
// caller's line and yields a stand-in error, instead of reading an error the result does not hold.

#include <gtest/gtest.h>

#include <source_location>
#include <utility>

#include "common/platform/base/error.h"

namespace norva::testkit {

template <class R>
Error RefusalOf(const R& result, std::source_location at = std::source_location::current()) {
  if (!result) return result.error();
  ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line())) << "succeeded where a refusal was expected";
  return Error::New("<succeeded>");
}

}  // namespace norva::testkit
