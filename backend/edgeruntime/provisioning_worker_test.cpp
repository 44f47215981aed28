#include "backend/edgeruntime/provisioning_worker.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"

namespace norva::edgeruntime::provisioning_worker_test {

using namespace std::chrono_literals;

// A failing pass is logged and the worker keeps its schedule; it ends with its context.
TEST(ProvisioningWorker, FailedPassesAreLoggedAndTheWorkerGoesOn) {
  auto capture = std::make_shared<logging::CaptureWriter>();
  auto previous = logging::SetDefault(logging::NewJSONLogger(capture, logging::kLevelInfo));
  auto [ctx, cancel] = Context::Background().WithCancel();
  int passes = 0;
  runProvisioningWorker(ctx, nullptr, 1ms, [&, cancel = cancel](const Context&) -> Status {
    if (++passes == 3) {
      cancel();
      return Ok();
    }
    return Fail(domainerror::kErrInvalidDomainOperation, "cloud_url is required");
  });
  logging::SetDefault(previous);
  EXPECT_EQ(passes, 3);
  const auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("msg":"Norva.Edge.Backend provisioning maintenance failed")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("error_code":"EDGE_PROVISIONING_MAINTENANCE_FAILED")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("internal_error":"invalid domain operation: cloud_url is required")"),
            std::string::npos);
}

// An interval of centuries (a valid duration text) means no pass until the worker stops, not a tick
// computed past the clock's end and wrapped into the past.
TEST(ProvisioningWorker, AnIntervalBeyondTheClocksEndNeverTicks) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::atomic<int> passes{0};
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  runProvisioningWorker(ctx, nullptr, std::chrono::nanoseconds::max(), [&](const Context&) -> Status {
    ++passes;
    return Ok();
  });
  stopper.join();
  EXPECT_EQ(passes, 0);
}

}  // namespace norva::edgeruntime::provisioning_worker_test
