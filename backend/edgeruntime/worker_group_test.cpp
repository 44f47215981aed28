#include "backend/edgeruntime/worker_group.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace norva::edgeruntime::worker_group_test
