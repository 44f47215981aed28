/*
 * Checks the settings functions by their results: durations, cloud URLs and the adapter mode are
 * tested with plain arguments, the logger and the configuration check through a fixture. The
 * fixture writes a JSON file into a temporary folder, loads it as a config::Source and hands that
 * to configureLogger or configurationWarnings. configureLogger replaces the process-wide logger,
 * so a test that installs one ends by calling restore, which also writes out and closes the file
 * before its size, text or mode is read.
 */
#include "backend/edgeruntime/settings.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "backend/platform/logging/logging.h"
#include "testing/temp_dir.h"

namespace norva::edgeruntime::settings_test {

using namespace std::chrono_literals;

// The fallback of 7s equals none of the valid inputs, so a result of 7s can only mean that the
// text was turned down. "30" falls back for want of a unit, while 1m30s adds up to 60 + 30 = 90s.
TEST(Settings, DurationsFallBackUnlessPositiveWithUnit) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {{"30", 7s}, {"0s", 7s}, {"-5s", 7s}, {"", 7s}, {"abc", 7s}, {"1m30s", 90s}, {"250ms", 250ms}};
  for (const auto& c : cases) EXPECT_EQ(envDuration(c.text, 7s), c.want) << c.text;
}

TEST(Settings, CloudURLFormsGiveOneBaseAndOneEndpoint) {
  // The third form has outer spaces and already ends in the exchange path. The spaces go, the path
  // is cut off to give the base, and the endpoint holds the path once instead of twice.
  for (const char* url : {"https://cloud.example.com/pos", "https://cloud.example.com/pos/",
                          " https://cloud.example.com/pos/api/v1/sync/exchange "}) {
    EXPECT_EQ(cloudBaseURL(url), "https://cloud.example.com/pos") << url;
    EXPECT_EQ(syncEndpoint(url), "https://cloud.example.com/pos/api/v1/sync/exchange") << url;
  }
  // Blank input must stay empty; joining it with the path would give "/api/v1/sync/exchange", an
  // endpoint without a host.
  EXPECT_EQ(syncEndpoint("  "), "");
  EXPECT_EQ(cloudBaseURL(""), "");
  // An address that does not normalise is used trimmed and without trailing slashes.
  EXPECT_EQ(syncEndpoint("ftp://files.example.com/"), "ftp://files.example.com/api/v1/sync/exchange");
}

// The mode is trimmed but compared by case: " external-pipe " is accepted and "External-Pipe" is
// not. A listen address together with external-pipe is a conflict rather than a matter of
// precedence, and a token of one space counts as absent.
TEST(Settings, AdapterSupervisionModes) {
  const std::string pipe = R"(\\.\pipe\norva-adapter)";
  struct Case {
    std::string listen, mode, pipe, token;
    // An empty optional marks a case that must fail; its error text is then compared in full, so
    // rewording a message in the code breaks this table.
    std::optional<AdapterSupervisionMode> want;
    std::string error;
  } cases[] = {
      {"", "", "", "", AdapterSupervisionMode::kSpawn, ""},
      {" 127.0.0.1:7070 ", "", "", "", AdapterSupervisionMode::kListen, ""},
      {"", " external-pipe ", pipe, "secret", AdapterSupervisionMode::kExternalPipe, ""},
      {"", "External-Pipe", pipe, "secret", std::nullopt, "unsupported POS_ADAPTER_SUPERVISION_MODE \"External-Pipe\""},
      {"127.0.0.1:7070", "external-pipe", pipe, "secret", std::nullopt,
       "POS_ADAPTER_SUPERVISION_MODE=external-pipe conflicts with POS_ADAPTER_LISTEN_ADDR"},
      {"", "external-pipe", pipe, " ", std::nullopt,
       "invalid external-pipe configuration: adapterhost: external pipe token is required"},
  };
  for (const auto& c : cases) {
    auto got = resolveAdapterSupervisionMode(c.listen, c.mode, c.pipe, c.token);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.mode << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.mode;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

class ConfigureLoggerTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test early. Without it a variable set by one test would
  // stay in the process and change the file setting of the next.
  void TearDown() override { unsetenv("POS_LOG_FILE"); }
  // Each call reuses the same config.json, so the tests that loop over cases rely on the new text
  // replacing the old.
  config::Source Load(const std::string& json) {
    testing::WriteFile(dir_.path() / "config.json", json);
    return config::LoadFile((dir_.path() / "config.json").string()).value();
  }
  testing::TempDir dir_;
};

TEST_F(ConfigureLoggerTest, DefaultFileBesideTheDatabaseAndRestore) {
  auto before = logging::Default();
  // The data folder does not exist yet; configureLogger has to create both it and the logs folder
  // inside it.
  const std::string db = (dir_.path() / "data" / "pos-edge.db").string();
  setenv("POS_LOG_FILE", "", 1);  // empty in the environment still means the default file
  auto setup = configureLogger(Load("{}"), db);
  ASSERT_TRUE(setup.has_value()) << setup.error().message();
  EXPECT_EQ(setup->log_file, (dir_.path() / "data" / "logs" / "pos-edge.log").string());
  EXPECT_NE(logging::Default(), before);
  logging::Default()->Info(Context::Background(), "hello file");
  // The file output is buffered, so the line may not be on disk until flush has run; reading the
  // file before that could miss it.
  setup->flush();
  EXPECT_NE(testing::ReadFile(setup->log_file).find("msg=\"hello file\""), std::string::npos);
  // The mask drops what lies outside the permission bits, leaving exactly 0600: the owner reads
  // and writes, nobody else has access.
  EXPECT_EQ(std::filesystem::status(setup->log_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  setup->restore();
  EXPECT_EQ(logging::Default(), before);
}

// A log file already at its bound (a sparse file, so the test costs no disk) is moved aside to ".0"
// before the next line, which starts a new file.
TEST_F(ConfigureLoggerTest, AFullLogFileIsMovedAsideBeforeTheNextLine) {
  const std::filesystem::path file = dir_.path() / "logs" / "pos-edge.log";
  std::filesystem::create_directories(file.parent_path());
  testing::WriteFile(file, "earlier line\n");
  // Growing the file leaves "earlier line" at its start and makes the size exactly the bound, so
  // whatever is logged next cannot fit.
  std::filesystem::resize_file(file, logging::kLogFileMaxBytes);
  auto setup = configureLogger(Load(R"({"POS_LOG_FILE": ")" + file.string() + R"("})"), "pos-edge.db");
  ASSERT_TRUE(setup.has_value()) << setup.error().message();
  logging::Default()->Info(Context::Background(), "after the bound");
  setup->restore();
  // A size still equal to the bound shows that the new line did not go into the old file. The
  // fresh file must then begin with "time=", not with "earlier line".
  EXPECT_EQ(std::filesystem::file_size(file.string() + ".0"), logging::kLogFileMaxBytes);
  const std::string text = testing::ReadFile(file);
  EXPECT_TRUE(text.starts_with("time=")) << text;
  EXPECT_NE(text.find("msg=\"after the bound\""), std::string::npos) << text;
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
}

TEST_F(ConfigureLoggerTest, AnExistingLogFolderKeepsItsBits) {
  using std::filesystem::perms;
  std::filesystem::create_directory(dir_.path() / "private");
  // The replace option sets exactly 0700 whatever the umask gave the new folder, so the later
  // comparison has a known start.
  std::filesystem::permissions(dir_.path() / "private", perms(0700), std::filesystem::perm_options::replace);
  struct Case {
    std::filesystem::path file;
    std::filesystem::path folder;
    perms folder_mode;
  };
  // In the first case the log folder exists and must keep its mode; in the second configureLogger
  // creates logs inside it, and the new folder must be 0700 too.
  const Case cases[] = {
      {dir_.path() / "private" / "pos-edge.log", dir_.path() / "private", perms(0700)},
      {dir_.path() / "private" / "logs" / "pos-edge.log", dir_.path() / "private" / "logs", perms(0700)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto setup = configureLogger(Load(R"({"POS_LOG_FILE": ")" + c.file.string() + R"("})"), "pos-edge.db");
    ASSERT_TRUE(setup.has_value()) << setup.error().message();
    // Restoring within the loop puts the earlier logger back before the next case installs its
    // own, so the set-ups do not stack.
    setup->restore();
    EXPECT_EQ(std::filesystem::status(c.folder).permissions() & perms::all, c.folder_mode);
    EXPECT_EQ(std::filesystem::status(dir_.path() / "private").permissions() & perms::all, perms(0700));
    EXPECT_EQ(std::filesystem::status(c.file).permissions() & perms::all, perms(0600));
  }
}

// An empty value in the file turns the log file off, unlike an empty environment variable, which
// leaves the default in force. The default here would have been logs beside the database, so that
// folder must not appear.
TEST_F(ConfigureLoggerTest, EmptyFileSettingMeansStandardOutputOnly) {
  auto setup = configureLogger(Load(R"({"POS_LOG_FILE": ""})"), (dir_.path() / "pos-edge.db").string());
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(setup->log_file, "");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs"));
  setup->restore();
}

TEST_F(ConfigureLoggerTest, FolderThatCannotBeCreatedStopsStartUp) {
  // A regular file cannot have children, so creating blocker/logs must fail. The error comes back
  // in place of a LoggerSetup, which leaves nothing to restore.
  testing::WriteFile(dir_.path() / "blocker", "a file where a folder should be");
  const std::string json = R"({"POS_LOG_FILE": ")" + (dir_.path() / "blocker" / "logs" / "x.log").string() + R"("})";
  auto setup = configureLogger(Load(json), "pos-edge.db");
  ASSERT_FALSE(setup.has_value());
  EXPECT_TRUE(setup.error().message().starts_with("create POS_LOG_FILE directory: ")) << setup.error().message();
}

// A key of the file that nothing reads and a value outside its set are each named once; the keys a
// program reads, with values of their kind, give nothing.
TEST_F(ConfigureLoggerTest, TheConfigurationCheckNamesUnreadKeysAndValuesOutsideTheirSet) {
  struct Case {
    std::string json;
    // The expected order is by key, not by place in the JSON: POS_CLOUD_... comes before
    // POS_PRINT_... though it is written last, and upper case sorts before lower case. Key names
    // are case-sensitive while log levels are not: "Info" passes, "pos_log_level" is an unread
    // key. An empty text is no boolean, but is fine for the CA file.
    std::vector<std::string> keys;  // the warned keys, in order
  } cases[] = {
      {R"({"POS_HTTP_ADDR": ":8080", "POS_LOG_LEVEL": "warn", "POS_SYNC_SENDER_ENABLED": "yes",
          "POS_CLOUD_CA_FILE": "", "NORVA_POS_VERSION": "1.0"})", {}},
      {R"({"POS_LOG_LEVEL": "verbose"})", {"POS_LOG_LEVEL"}},
      {R"({"POS_HTTP_ADRR": ":8080", "POS_LOG_LEVEL": "Info"})", {"POS_HTTP_ADRR"}},
      // Environment-only keys have no effect in the file.
      {R"({"POS_ADAPTER_SUPERVISION_MODE": "external-pipe", "POS_CONFIG_PATH": "x.json"})",
       {"POS_ADAPTER_SUPERVISION_MODE", "POS_CONFIG_PATH"}},
      {R"({"POS_PRINT_WORKER_ENABLED": "enabled", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false,
          "POS_CLOUD_ALLOW_INSECURE_HTTP": ""})", {"POS_CLOUD_ALLOW_INSECURE_HTTP", "POS_PRINT_WORKER_ENABLED"}},
      {R"({"POS_LOG_LEVEL": "loud", "pos_log_level": "INFO"})", {"POS_LOG_LEVEL", "pos_log_level"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::vector<std::string> keys;
    // The loaded Source is a temporary; the warnings own their strings, so they can be read in the
    // loop body without it.
    for (const ConfigWarning& w : configurationWarnings(Load(c.json))) {
      keys.push_back(w.key);
      EXPECT_FALSE(w.problem.empty());
    }
    EXPECT_EQ(keys, c.keys);
  }
}

// Durations and integers are checked like booleans: a value that does not read as its kind (no unit,
// zero or less, not a number, out of range) is named with the value it had; a good one is not.
TEST_F(ConfigureLoggerTest, DurationsAndIntegersOutsideTheirKindAreNamedWithTheirValue) {
  struct Case {
    const char* key;
    // Raw JSON, quotes included where the value is a string: "30" in quotes is a text without a
    // unit, 45 without quotes is a number. Both are turned down as durations and shown without
    // quotes. Twenty nines exceed the 64-bit range (about 9.2e18), and " 90 " passes because
    // spaces are trimmed.
    const char* json_value;
    const char* shown;  // the value the warning names; null: no warning
  } cases[] = {
      {"POS_PROVISIONING_POLL_INTERVAL", R"("fast")", "fast"},
      {"POS_SYNC_SENDER_POLL_INTERVAL", R"("30")", "30"},
      {"POS_DELIVERY_SCHEDULER_INTERVAL", R"("0s")", "0s"},
      {"POS_ADAPTER_PONG_TIMEOUT", R"("-5s")", "-5s"},
      {"POS_LAN_ADDRESS_STALE_AFTER", "45", "45"},
      {"POS_TELEMETRY_COLLECTOR_INTERVAL", R"("1m30s")", nullptr},
      {"POS_ADAPTER_RESTART_MAX_BACKOFF", R"("250ms")", nullptr},
      {"POS_SYNC_SENDER_BATCH_SIZE", R"("-4")", "-4"},
      {"POS_PRINT_CONFIRMATION_WAIT_SECONDS", R"("abc")", "abc"},
      {"POS_ADAPTER_MAX_MISSED_PONGS", "0", "0"},
      {"POS_SYNC_SENDER_CLOUD_PACKAGE_BURST_THRESHOLD", R"("99999999999999999999")", "99999999999999999999"},
      {"POS_RECIPE_SUGGESTION_MAX_TIME_DELTA_MINUTES", R"(" 90 ")", nullptr},
      {"POS_SYNC_SENDER_EMERGENCY_PENDING_THRESHOLD", "7", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Doubled braces give literal ones in fmt, so the fifth case becomes
    // {"POS_LAN_ADDRESS_STALE_AFTER": 45}.
    const auto warnings = configurationWarnings(Load(fmt::format(R"({{"{}": {}}})", c.key, c.json_value)));
    if (c.shown == nullptr) {
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    // Stops the test unless there is exactly one warning, which makes the reads of warnings[0]
    // below valid.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].key, c.key);
    EXPECT_EQ(warnings[0].value, c.shown);
    EXPECT_NE(warnings[0].problem.find("the default applies"), std::string::npos) << warnings[0].problem;
  }
}

}  // namespace norva::edgeruntime::settings_test
