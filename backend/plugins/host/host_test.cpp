/*
 * Checks that the host keeps one plugin's failure away from the others and reports it in state and
 * log. Fake plugins are given an outcome per operation, passed to New, and taken through OpenAll,
 * RunAll and CloseAll with a spawn function the test supplies, so all work runs on the test's
 * thread. The fixture swaps in a capturing default logger, and the tests compare its decoded
 * records with the states the host returns. safeCall is also tested alone, without a host.
 */
#include "backend/plugins/host/host.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "backend/platform/logging/logging.h"
#include "common/platform/json/codec.h"
#include "testing/refusal.h"

namespace norva::pluginhost::host_test {

// A plugin whose three operations can fail by returning an error or by throwing.
class FakePlugin final : public edgeplugin::Plugin {
 public:
  // kError returns a failed status and kThrow throws std::runtime_error, the two ways a plugin can
  // fail.
  enum class Outcome { kOk, kError, kThrow };
  explicit FakePlugin(std::string name, Outcome open = Outcome::kOk, Outcome run = Outcome::kOk,
                      Outcome close = Outcome::kOk)
      : name_(std::move(name)), open_(open), run_(run), close_(close) {}

  std::string Name() const override { return name_; }
  norva::Status Open(const Context&, const edgeplugin::Host& host) override {
    // Keeps the DataDir it was given, so a test can see that Open was reached and with which
    // plugin's environment.
    opened_with = host.DataDir;
    return Act(open_, "open");
  }
  void Run(const Context&) override {
    // Counted before the throw, so a failing run still shows as one run. Run has no return value,
    // so kError would have no effect here; only kThrow does.
    ++runs;
    if (run_ == Outcome::kThrow) throw std::runtime_error("run exploded");
  }
  norva::Status Close() override {
    ++closes;
    return Act(close_, "close");
  }

  std::string opened_with;
  int runs = 0;
  int closes = 0;

 private:
  // The texts are built from the operation's name: "open" gives "open refused" when returned and
  // "open exploded" when thrown, which the assertions below look for.
  norva::Status Act(Outcome outcome, const std::string& what) {
    if (outcome == Outcome::kError) return Fail(Error::New(what + " refused"));
    if (outcome == Outcome::kThrow) throw std::runtime_error(what + " exploded");
    return Ok();
  }
  std::string name_;
  Outcome open_, run_, close_;
};

using Outcome = FakePlugin::Outcome;

// Captures the default logger's JSON records for the test's lifetime.
class HostTest : public ::testing::Test {
 protected:
  // The level must be INFO, or the "opened" records would be missing. The default logger is shared
  // by the whole process, so the old one is kept and put back in TearDown.
  void SetUp() override { previous_ = logging::SetDefault(logging::NewJSONLogger(capture_, logging::kLevelInfo)); }
  void TearDown() override { logging::SetDefault(previous_); }

  // The decoded records whose message is msg.
  std::vector<json::Json> Records(std::string_view msg) const {
    std::vector<json::Json> out;
    for (const std::string& line : capture_->Lines()) {
      // Lines that do not parse as JSON are passed over, so a count from here covers readable
      // records only.
      auto j = json::ParseWhole(line);
      if (j && (*j)["msg"] == msg) out.push_back(*j);
    }
    return out;
  }

  static HostEnvironment Env() {
    return [](std::string_view name) {
      edgeplugin::Host h;
      // Puts the plugin's name into DataDir, so a mix-up between plugins' environments would show.
      h.DataDir = "data-for-" + std::string(name);
      return h;
    };
  }

  std::shared_ptr<logging::CaptureWriter> capture_ = std::make_shared<logging::CaptureWriter>();
  std::shared_ptr<logging::Logger> previous_;
};

TEST_F(HostTest, NewRefusesEmptyAndDuplicateNamesAndSkipsMissingPlugins) {
  auto dup = New({std::make_shared<FakePlugin>("guests"), std::make_shared<FakePlugin>("guests")});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "pluginhost: invalid or duplicate plugin name \"guests\"");

  auto empty = New({std::make_shared<FakePlugin>("")});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "pluginhost: invalid or duplicate plugin name \"\"");

  // The null entry leaves no trace: one status, not two.
  auto host = New({nullptr, std::make_shared<FakePlugin>("a")});
  ASSERT_TRUE(host.has_value());
  ASSERT_EQ((*host)->Statuses().size(), 1u);
  EXPECT_EQ((*host)->State("a"), "starting");
  // A name the host has never seen reads as "failed", so asking needs no existence check.
  EXPECT_EQ((*host)->State("unknown"), "failed");

  // An empty list is valid. The spawn function below fails the test if it is called at all.
  auto none = New({});
  ASSERT_TRUE(none.has_value());
  (*none)->OpenAll(Context::Background(), Env());
  (*none)->RunAll([](const std::string&, RunFunc) { ADD_FAILURE() << "nothing to run"; });
  (*none)->CloseAll();
  EXPECT_TRUE((*none)->Statuses().empty());
}

TEST_F(HostTest, OpenFailuresAreIsolatedAndFailedPluginsGetNoBackgroundWork) {
  auto throws = std::make_shared<FakePlugin>("thrower", Outcome::kThrow);
  auto refuses = std::make_shared<FakePlugin>("refuser", Outcome::kError);
  auto good = std::make_shared<FakePlugin>("good");
  // The two failing plugins come before the good one, so "good" can only open if the loop survives
  // both kinds of failure.
  auto host = New({throws, refuses, good});
  ASSERT_TRUE(host.has_value());

  (*host)->OpenAll(Context::Background(), Env());
  EXPECT_EQ(good->opened_with, "data-for-good");  // the loop went on after both failures
  EXPECT_EQ((*host)->State("thrower"), "failed");
  EXPECT_EQ((*host)->State("refuser"), "failed");
  EXPECT_EQ((*host)->State("good"), "ready");

  std::vector<std::string> encoded;
  for (const Status& s : (*host)->Statuses()) encoded.push_back(json::EncodeText(s));
  // Fixes registration order as well as content, and shows that an empty error code leaves its key
  // out.
  EXPECT_EQ(encoded, (std::vector<std::string>{R"({"name":"thrower","state":"failed","error_code":"PLUGIN_OPEN_FAILED"})",
                                                R"({"name":"refuser","state":"failed","error_code":"PLUGIN_OPEN_FAILED"})",
                                                R"({"name":"good","state":"ready"})"}));

  auto failures = Records("Norva.Edge plugin open failed, core continues without plugin");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0]["level"], "ERROR");
  EXPECT_EQ(failures[0]["operation"], "plugin.open");
  EXPECT_EQ(failures[0]["action"], "open");
  EXPECT_EQ(failures[0]["result"], "failed");
  EXPECT_EQ(failures[0]["plugin"], "thrower");
  EXPECT_EQ(failures[0]["error_code"], "PLUGIN_OPEN_FAILED");
  // A thrown failure is logged with the "plugin panic: " prefix and a stack after the line break,
  // whereas the returned one below keeps its own message unchanged.
  const std::string panic = failures[0]["internal_error"];
  EXPECT_TRUE(panic.starts_with("plugin panic: open exploded\n")) << panic;
  EXPECT_GT(panic.size(), std::string("plugin panic: open exploded\n").size());  // the stack follows
  EXPECT_EQ(failures[1]["internal_error"], "open refused");
  auto opened = Records("Norva.Edge plugin opened");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["plugin"], "good");
  EXPECT_EQ(opened[0]["result"], "success");

  std::vector<std::string> spawned;
  (*host)->RunAll([&](const std::string& component, RunFunc run) {
    spawned.push_back(component);
    // Runs the work at once on this thread, so the counts and states below are final when RunAll
    // returns.
    run(Context::Background());
  });
  EXPECT_EQ(spawned, std::vector<std::string>{"plugin-good"});
  EXPECT_EQ(throws->runs + refuses->runs, 0);
  EXPECT_EQ(good->runs, 1);
  EXPECT_EQ((*host)->State("good"), "ready");  // a Run that returns leaves the state alone

  (*host)->CloseAll();
  EXPECT_EQ(throws->closes + refuses->closes + good->closes, 3);  // failed ones are closed too
}

TEST_F(HostTest, RunAndCloseExceptionsAreCaughtAndReported) {
  // One plugin throws in both Run and Close, the other only returns an error from Close, so both
  // ways of failing to close are covered.
  auto runner = std::make_shared<FakePlugin>("runner", Outcome::kOk, Outcome::kThrow, Outcome::kThrow);
  auto closer = std::make_shared<FakePlugin>("closer", Outcome::kOk, Outcome::kOk, Outcome::kError);
  auto host = New({runner, closer});
  ASSERT_TRUE(host.has_value());
  (*host)->OpenAll(Context::Background(), Env());

  std::vector<RunFunc> work;
  (*host)->RunAll([&](const std::string&, RunFunc run) { work.push_back(std::move(run)); });
  ASSERT_EQ(work.size(), 2u);
  // No exception may leave these calls: the throw from "runner" has to end as a state change and a
  // log record.
  for (auto& run : work) run(Context::Background());
  EXPECT_EQ((*host)->State("runner"), "failed");
  EXPECT_EQ((*host)->State("closer"), "ready");
  EXPECT_EQ(json::EncodeText((*host)->Statuses()[0]), R"({"name":"runner","state":"failed","error_code":"PLUGIN_RUN_FAILED"})");
  auto run_failed = Records("Norva.Edge plugin background work failed");
  ASSERT_EQ(run_failed.size(), 1u);
  EXPECT_EQ(run_failed[0]["operation"], "plugin.run");
  EXPECT_EQ(run_failed[0]["error_code"], "PLUGIN_RUN_FAILED");
  EXPECT_TRUE(std::string(run_failed[0]["internal_error"]).starts_with("plugin panic: run exploded\n"));

  (*host)->CloseAll();
  auto close_failed = Records("Norva.Edge plugin close failed");
  // A plugin that failed in Run is still closed, so both plugins report here, in registration
  // order.
  ASSERT_EQ(close_failed.size(), 2u);
  EXPECT_EQ(close_failed[0]["level"], "WARN");
  EXPECT_EQ(close_failed[0]["plugin"], "runner");
  EXPECT_TRUE(std::string(close_failed[0]["internal_error"]).starts_with("plugin panic: close exploded\n"));
  EXPECT_EQ(close_failed[1]["plugin"], "closer");
  EXPECT_EQ(close_failed[1]["internal_error"], "close refused");
  // A close failure has no error code of its own, in the record or in the state.
  EXPECT_FALSE(close_failed[1].contains("error_code"));
  EXPECT_EQ((*host)->State("closer"), "ready");  // closing changes no state
}

TEST(SafeCall, PassesResultsThroughAndTurnsAnyThrowIntoAnError) {
  EXPECT_TRUE(safeCall([] { return norva::Status(Ok()); }).has_value());
  // A returned error passes through as it is, with no panic prefix and no stack.
  EXPECT_EQ(testkit::RefusalOf(safeCall([]() -> norva::Status { return Fail(Error::New("plain")); })).message(),
            "plain");
  // An int matches none of the typed handlers and ends in the catch-all, which can only say that
  // the type is unknown.
  EXPECT_TRUE(testkit::RefusalOf(safeCall([]() -> norva::Status { throw 42; })).message().starts_with(
      "plugin panic: exception of unknown type\n"));
  // A thrown string literal arrives as const char*, not as a std::string, so this covers the
  // pointer handler.
  EXPECT_TRUE(testkit::RefusalOf(safeCall([]() -> norva::Status { throw "text"; }))
                  .message()
                  .starts_with("plugin panic: text\n"));
}

}  // namespace norva::pluginhost::host_test
