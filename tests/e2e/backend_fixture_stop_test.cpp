// The fixture's stop on a busy machine: a runtime that takes longer than a few seconds to stop, but
// stays within the back-end's own bound, stops cleanly.

#include <atomic>
#include <chrono>
#include <thread>

#include "backend/plugins/edgeplugin/plugin.h"
#include "tests/e2e/e2e_backend_fixture.h"

namespace norva::edgeruntime::e2e_test {
namespace {

using namespace std::chrono_literals;

// A plugin whose worker needs three seconds after the stop before it returns, as a loaded machine may.
class SlowToStopPlugin final : public edgeplugin::Plugin {
 public:
  explicit SlowToStopPlugin(std::atomic<bool>* returned) : returned_(returned) {}
  std::string Name() const override { return "slow-to-stop"; }
  Status Open(const Context&, const edgeplugin::Host&) override { return Ok(); }
  void Run(const Context& ctx) override {
    ctx.Wait();
    std::this_thread::sleep_for(3s);
    returned_->store(true);
  }
  Status Close() override { return Ok(); }

 private:
  std::atomic<bool>* returned_;
};

class BackendFixtureStopTest : public BackendTest {};

TEST_F(BackendFixtureStopTest, ARuntimeSlowerToStopThanAFewSecondsButWithinItsBoundStopsCleanly) {
  testing::WriteFile(ConfigPath(), R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false, )"
                                   R"("POS_SQLITE_PATH": ")" + DbPath() + "\"}");
  std::atomic<bool> returned{false};
  // The short bound the end-to-end tests were written with.
  options_ = Options{ConfigPath(), 2s, nullptr,
                     std::vector<PluginRegistration>{{std::make_shared<SlowToStopPlugin>(&returned), {}}}};
  ASSERT_NO_FATAL_FAILURE(Start());
  Stop();  // fails the test when the runtime reports a shutdown past its bound
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace norva::edgeruntime::e2e_test
