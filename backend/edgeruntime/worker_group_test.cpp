#include "backend/edgeruntime/worker_group.h"

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "backend/platform/logging/logging.h"
#include "common/platform/telemetry/telemetry.h"

namespace norva::edgeruntime::worker_group_test {

using namespace std::chrono_literals;

TEST(WorkerGroupTest, WaitsForTasksAndRefusesNewOnesAfterward) {
  workerGroup group;
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(group.Go([&] {
      std::this_thread::sleep_for(10ms);
      ++finished;
    }));
  }
  EXPECT_TRUE(group.Wait(5s));
  EXPECT_EQ(finished.load(), 3);
  bool ran = false;
  EXPECT_FALSE(group.Go([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

// What a task holds (a server, a supervisor, the last hold on a store) is torn down before Wait sees
// the group empty: the shutdown that follows never runs beside a task's objects still going away.
TEST(WorkerGroupTest, ATasksObjectsAreGoneBeforeWaitReturns) {
  struct SlowToGo {
    explicit SlowToGo(std::atomic<bool>* g) : gone(g) {}
    SlowToGo(const SlowToGo&) = delete;
    std::atomic<bool>* gone;
    ~SlowToGo() {
      std::this_thread::sleep_for(50ms);
      gone->store(true);
    }
  };
  for (int trial = 0; trial < 5; ++trial) {
    std::atomic<bool> gone{false};
    workerGroup group;
    auto held = std::make_shared<SlowToGo>(&gone);
    EXPECT_TRUE(group.Go([held = std::move(held)] { (void)held; }));
    ASSERT_TRUE(group.Wait(5s));
    EXPECT_TRUE(gone.load()) << "trial " << trial << ": Wait returned while the task's objects were still going";
    while (!gone.load()) std::this_thread::sleep_for(1ms);
  }
}

TEST(WorkerGroupTest, WaitGivesUpAtItsBoundAndLeavesTheTaskRunning) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  {
    workerGroup group;
    group.Go([&] {
      while (!release) std::this_thread::sleep_for(1ms);
      finished = true;
    });
    EXPECT_FALSE(group.Wait(20ms));
  }
  release = true;  // the abandoned task outlives its group safely
  while (!finished) std::this_thread::sleep_for(1ms);
}

TEST(WorkerGroupTest, EmptyGroupWaitsAtOnceAndGoIsRefusedWhileWaitIsStillWaiting) {
  workerGroup empty;
  EXPECT_TRUE(empty.Wait(0ns));

  workerGroup group;
  std::atomic<bool> release{false};
  ASSERT_TRUE(group.Go([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    EXPECT_TRUE(group.Wait(30s));
    waited = true;
  });
  // Once Wait has closed the group, Go refuses even though Wait has not returned.
  std::atomic<int> accepted_ran{0};
  bool refused = false;
  for (int i = 0; i < 5000 && !refused; ++i) {
    refused = !group.Go([&accepted_ran] { ++accepted_ran; });
    if (!refused) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(waited.load());
  release = true;
  waiter.join();
}

// The worker-health series of the component, or empty.
std::string HealthLine(const telemetry::Runtime& rt, const std::string& component) {
  const std::string text = rt.MetricsText();
  const std::string prefix = "norva_pos_worker_health{component=\"" + component + "\"} ";
  auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  return text.substr(at, text.find('\n', at) - at);
}

TEST(ComponentTest, StatesFollowTheBodyAndTheContext) {
  auto capture = std::make_shared<logging::CaptureWriter>();
  auto previous = logging::SetDefault(logging::NewJSONLogger(capture, logging::kLevelInfo));
  auto started = telemetry::New("test");
  ASSERT_TRUE(started.has_value());
  telemetry::Runtime& rt = *started->runtime;

  // A body that returns on its own while the context runs ends "failed".
  std::string seen_while_running;
  runEdgeComponent(Context::Background(), &rt, "quick", [&](const Context&) {
    seen_while_running = HealthLine(rt, "quick");
  });
  EXPECT_EQ(seen_while_running, "norva_pos_worker_health{component=\"quick\"} 1");
  EXPECT_EQ(HealthLine(rt, "quick"), "norva_pos_worker_health{component=\"quick\"} 0");

  // A body that writes its own states, then returns because the context ended, ends "stopping".
  auto [ctx, cancel] = Context::Background().WithCancel();
  runEdgeComponent(ctx, &rt, "cycling", [&, cancel = cancel](const Context& run_ctx) {
    rt.SetWorkerState(run_ctx, "cycling", "degraded");
    cancel();
  });
  EXPECT_EQ(HealthLine(rt, "cycling"), "norva_pos_worker_health{component=\"cycling\"} 0");

  std::vector<std::string> states;
  for (const std::string& line : capture->Lines()) {
    if (line.find("\"msg\":\"edge runtime component state changed\"") == std::string::npos) continue;
    const auto comp = line.find("\"component\":\"");
    const auto state = line.find("\"state\":\"");
    states.push_back(line.substr(comp + 13, line.find('"', comp + 13) - comp - 13) + ":" +
                     line.substr(state + 9, line.find('"', state + 9) - state - 9));
  }
  // The wrapper logs its own changes only, not the body's.
  EXPECT_EQ(states, (std::vector<std::string>{"quick:starting", "quick:healthy", "quick:failed", "cycling:starting",
                                              "cycling:healthy", "cycling:stopping"}));
  logging::SetDefault(previous);
}

}  // namespace norva::edgeruntime::worker_group_test
