// The pairing hook: what it writes into the configuration file, what it leaves alone, and that a failed
// save neither turns the sync sender on nor starts it.

#include "backend/edgeruntime/pairing_hook.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace norva::edgeruntime::pairing_hook_test {

TEST(PairingHook, SavesTheURLAndTheFlagBesideTheOtherSettings) {
  norva::testing::TempDir dir;
  const std::string path = dir.File("config.json");
  norva::testing::WriteFile(path, R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_SYNC_SENDER_ENABLED": false})");
  PairingHook hook(path, false);
  std::vector<std::string> started;
  hook.SetDynamicStart([&](const Context&, std::string_view url) {
    started.emplace_back(url);
    return Ok();
  });

  ASSERT_TRUE(hook.Persist(Context::Background(), "https://cloud.example.com"));
  EXPECT_TRUE(hook.SyncSenderEnabled());
  EXPECT_EQ(started, std::vector<std::string>{"https://cloud.example.com"});
  const auto saved = nlohmann::json::parse(norva::testing::ReadFile(path));
  EXPECT_EQ(saved, nlohmann::json::parse(R"({"POS_HTTP_ADDR": "127.0.0.1:0",
      "POS_CLOUD_SYNC_URL": "https://cloud.example.com", "POS_SYNC_SENDER_ENABLED": true})"));
}

TEST(PairingHook, WithoutAConfigurationFileOnlyTheFlagChanges) {
  PairingHook hook("", false);
  ASSERT_TRUE(hook.Persist(Context::Background(), "https://cloud.example.com"));
  EXPECT_TRUE(hook.SyncSenderEnabled());
}

TEST(PairingHook, AFailedSaveChangesNothingElse) {
  norva::testing::TempDir dir;
  // A configuration file in a folder that does not exist cannot be written.
  PairingHook hook(dir.File("missing/config.json"), false);
  bool started = false;
  hook.SetDynamicStart([&](const Context&, std::string_view) {
    started = true;
    return Ok();
  });
  EXPECT_FALSE(hook.Persist(Context::Background(), "https://cloud.example.com"));
  EXPECT_FALSE(hook.SyncSenderEnabled());
  EXPECT_FALSE(started);
}

}  // namespace norva::edgeruntime::pairing_hook_test
