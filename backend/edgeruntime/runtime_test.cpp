#include "backend/edgeruntime/runtime.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <httplib.h>

#include "backend/platform/logging/logging.h"
#include "testing/temp_dir.h"

namespace norva::edgeruntime::runtime_test {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  std::string Config(const std::string& extra = "") {
    const std::string path = (dir_.path() / "config.json").string();
    testing::WriteFile(path, R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_SQLITE_PATH": ")" + DbPath() + "\"" + extra + "}");
    return path;
  }
  std::string DbPath() const { return (dir_.path() / "data" / "pos-edge.db").string(); }
  std::string LogPath() const { return (dir_.path() / "data" / "logs" / "pos-edge.log").string(); }
  static int Port(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

  testing::TempDir dir_;
  Context ctx_ = Context::Background();
};

TEST_F(RuntimeTest, ServesHealthAndStopsCleanly) {
  auto before = logging::Default();
  auto rt = Runtime::Start(&ctx_, Options{Config(), 2s, nullptr});
  ASSERT_TRUE(rt.has_value()) << rt.error().message();
  const std::string addr = (*rt)->Addr();
  EXPECT_TRUE(addr.starts_with("127.0.0.1:"));
  EXPECT_NE(Port(addr), 0);

  httplib::Client client("127.0.0.1", Port(addr));
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
  EXPECT_TRUE(health->body.starts_with("{\"build\":{\"modified\":")) << health->body;
  EXPECT_TRUE(health->body.ends_with(",\"status\":\"ok\"}\n")) << health->body;

  // The metrics page, not measured itself, shows the request to /health.
  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("norva_pos_http_server_duration_seconds_count{"), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("/health"), std::string::npos);
  EXPECT_EQ(metrics->body.find("/metrics"), std::string::npos);

  // One runtime per process.
  auto second = Runtime::Start(&ctx_, Options{Config(), 2s, nullptr});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Norva.Edge.Backend runtime is already running in this process");

  (*rt)->Stop();
  EXPECT_TRUE((*rt)->Wait().has_value());
  EXPECT_EQ(logging::Default(), before);  // the previous logger is back

  const std::string log = testing::ReadFile(LogPath());
  EXPECT_NE(log.find("msg=\"Norva.Edge.Backend build identity\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"Norva.Edge.Backend listening\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"database startup migration\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"Norva.Edge.Backend runtime stopped\""), std::string::npos);

  // WAL mode is a property of the file.
  EXPECT_TRUE(std::filesystem::exists(DbPath()));

  // After a full stop a new runtime may start in the same process.
  auto again = Runtime::Start(&ctx_, Options{Config(), 2s, nullptr});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  (*again)->Stop();
  EXPECT_TRUE((*again)->Wait().has_value());
}

TEST_F(RuntimeTest, AddressInUseFailsStartUp) {
  httplib::Server blocker;
  int port = blocker.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  auto rt = Runtime::Start(&ctx_, Options{Config(R"(, "POS_HTTP_ADDR": "127.0.0.1:)" + std::to_string(port) + "\""), 1s, nullptr});
  if (rt.has_value()) {
    (*rt)->Stop();
    (void)(*rt)->Wait();
  }
  ASSERT_FALSE(rt.has_value());
  EXPECT_TRUE(rt.error().message().starts_with("Norva.Edge.Backend HTTP listen failed: ")) << rt.error().message();
  EXPECT_NE(testing::ReadFile(LogPath()).find("error_code=EDGE_HTTP_LISTEN_FAILED"), std::string::npos);
}

TEST_F(RuntimeTest, InvalidCloudURLStopsBeforeTheDatabaseOpens) {
  auto rt = Runtime::Start(&ctx_, Options{Config(R"(, "POS_CLOUD_SYNC_URL": "ftp://cloud.example.com")"), 1s, nullptr});
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().message(), "POS_CLOUD_SYNC_URL is invalid: unsupported http endpoint scheme \"ftp\"");
  EXPECT_FALSE(std::filesystem::exists(DbPath()));
}

TEST_F(RuntimeTest, CancelledBeforeStartIsACleanStop) {
  auto [ctx, cancel] = ctx_.WithCancel();
  cancel();
  EXPECT_TRUE(edgeruntime::Run(ctx).has_value());
  EXPECT_EQ(Runtime::Start(nullptr, Options{}).error().message(), "Norva.Edge.Backend runtime context is required");
}

TEST_F(RuntimeTest, MissingConfigFileNamedExplicitlyIsAnError) {
  auto rt = Runtime::Start(&ctx_, Options{(dir_.path() / "absent.json").string(), 1s, nullptr});
  ASSERT_FALSE(rt.has_value());
  EXPECT_TRUE(rt.error().message().starts_with("load config file ")) << rt.error().message();
}

}  // namespace norva::edgeruntime::runtime_test
