/*
 * Runs the whole adapter program inside the test process and checks what it leaves behind: its
 * status, its output, its warnings, the files it makes and the bytes it sends. A fixture gives
 * each program test a temporary folder and points the environment at it, then the test writes a
 * configuration file, calls run and looks at the outcome. Where a connection matters, the test
 * itself holds the listening socket and plays the back-end, on a second thread when the program
 * would otherwise block it. The reconnect loop is also tested alone on a simulated clock, and the
 * instance ids by their text form.
 */
#include "adapter/cmd/norva-edge-adapter-windows/program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "adapter/adapter/logline.h"
#include "adapter/protocol/bodies.h"
#include "adapter/testing/backend_stub_fixture.h"
#include "common/platform/pipepath/pipepath.h"
#include "testing/temp_dir.h"

namespace norva::adaptercmd::program_test {

using namespace std::chrono_literals;
using adapter::testing::Listener;

// Environment variables set for one test, restored afterwards.
class Env {
 public:
  // Saving comes before the change, since afterwards the value the process started with could no
  // longer be read.
  void Set(const std::string& key, const std::string& value) {
    Save(key);
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& key) {
    Save(key);
    ::unsetenv(key.c_str());
  }
  // A key that had no value before is removed rather than set to empty, because the program could
  // tell the two apart: an empty setting is still a setting.
  ~Env() {
    for (auto& [key, old] : saved_) {
      if (old) ::setenv(key.c_str(), old->c_str(), 1);
      else ::unsetenv(key.c_str());
    }
  }

 private:
  void Save(const std::string& key) {
    // The first save of a key wins. The fixture unsets a key and a test may then set it twice;
    // without this return the later saves would record the test's own values, and the destructor
    // would restore those.
    for (auto& [k, v] : saved_) if (k == key) return;
    const char* old = std::getenv(key.c_str());
    saved_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
  }
  // Each key with its value before the first change; nullopt means the variable did not exist.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A program run in a folder of its own: the store, the configuration file and the socket folder.
class ProgramTest : public ::testing::Test {
 protected:
  // Clears the settings that the developer's shell might carry, so that each test starts without
  // an endpoint, then directs store, configuration file and runtime folder into the temporary
  // folder. The empty JSON object means a test that writes no configuration of its own runs on
  // environment values and defaults.
  ProgramTest() {
    for (const char* key : {"WINDOWS_PRINTERS_PIPE_NAME", "WINDOWS_PRINTERS_CORE_ADDR", "WINDOWS_PRINTERS_STANDALONE",
                            "WINDOWS_PRINTERS_CORE_TOKEN", "WINDOWS_PRINTERS_INSTANCE_ID", "WINDOWS_PRINTERS_CUPS_BIN_DIR"}) {
      env_.Unset(key);
    }
    env_.Set("WINDOWS_PRINTERS_STORE_PATH", Store());
    env_.Set("WINDOWS_PRINTERS_CONFIG_PATH", dir_.File("config.json"));
    env_.Set("XDG_RUNTIME_DIR", dir_.File("run"));
    std::filesystem::create_directories(dir_.File("run"));
    WriteConfig("{}");
  }
  std::string Store() const { return dir_.File("data/windows-printers.db"); }
  void WriteConfig(const std::string& text) { norva::testing::WriteFile(dir_.File("config.json"), text); }
  // Uses a context that is never cancelled, so it suits runs that end by themselves. The output is
  // kept even when the run fails, which lets a test check that a refused command line printed
  // nothing.
  Status Run(const std::vector<std::string>& args = {}) {
    std::ostringstream out;
    Status s = run(Context::Background(), args, out);
    out_ = out.str();
    return s;
  }
  // Declared before env_, and so destroyed after it: the environment stops pointing into the
  // folder before the folder goes.
  norva::testing::TempDir dir_;
  Env env_;
  std::string out_;
};

TEST_F(ProgramTest, WithoutEndpointTheStoreIsMadeAndTheProgramEnds) {
  ASSERT_TRUE(Run().has_value());
  EXPECT_TRUE(std::filesystem::exists(Store()));
  // Masking with perms::all leaves the nine permission bits, so the comparison asks for exactly
  // 0700: the owner may do everything, group and others nothing.
  EXPECT_EQ(std::filesystem::status(dir_.File("data")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(ProgramTest, MigrationInfoTouchesNoStore) {
  // The file is deliberately broken: success here shows that the migration request is answered
  // without reading the configuration.
  WriteConfig("{not json");
  ASSERT_TRUE(Run({"--migration-info"}).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_.File("data")));
  EXPECT_EQ(out_,
            R"({"storages":[{"migration_engine":"goose-provider-v1","marker_format":"norva-pos-db-migrations-v1",)"
            R"("storage_id":"windows-printers","min_version":1,"max_version":2,"migrations":[{"version":1,)"
            R"("name":"00001_init.sql","checksum":"6bd7709aa9c7bf87fa02cb4c7b8ab5e8e84d9b9aa2f5a70d838bacced55ee6ea",)"
            R"("policy":"rollback-safe"},{"version":2,"name":"00002_print_send_begun.sql",)"
            R"("checksum":"23c53c77cb938f8966ee66037ec3866bcc4c8c6c84797e0db5b8349f6987b8d6","policy":"rollback-safe"}],"migration_policy":"rollback-safe"}]})"
            "\n");
  // With a second argument the program runs normally, and the broken file stops it.
  auto s = Run({"--migration-info", "x"});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("load config file " + dir_.File("config.json") + ": ")) << s.error().message();
}

// A help request prints the usage and reads and makes nothing; an option the program does not know
// stops it the same way, before anything is touched. The folder holds only the configuration file.
TEST_F(ProgramTest, HelpAndUnknownOptionsTouchNoFile) {
  // The third case shows that a plain word does not hide a later option, the last that a known
  // option does not excuse an unknown one beside it.
  struct Case {
    std::vector<std::string> args;
    bool usage_error;
  } cases[] = {
      {{"--help"}, false}, {{"-h"}, false}, {{"x", "--help"}, false}, {{"--bogus"}, true}, {{"--migration-info", "-v"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Status s = Run(c.args);
    if (c.usage_error) {
      ASSERT_FALSE(s.has_value());
      EXPECT_TRUE(Is(s.error(), kErrUsage)) << s.error().message();
      EXPECT_EQ(out_, "");
    } else {
      ASSERT_TRUE(s.has_value()) << s.error().message();
      EXPECT_TRUE(out_.starts_with("usage: norva-edge-adapter-windows")) << out_;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.File("data")));
    std::vector<std::string> made;
    // A directory iterator gives entries in no fixed order, hence the sort before the comparison.
    // The two expected names are the ones the fixture made itself.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.File(""))) {
      made.push_back(entry.path().filename().string());
    }
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"config.json", "run"}));
  }
}

// A key of the file that no setting has, and a boolean outside its words: one warning each, naming
// them, and the program goes on with the default.
TEST_F(ProgramTest, MisspeltKeysAndBooleansOutsideTheirWordsAreWarned) {
  std::vector<std::string> lines;
  // The sink writes into a local vector, so the previous one must be put back before the first
  // ASSERT, which returns from the test at once and would leave the logger holding a dangling
  // reference.
  auto previous = adapter::logline::SetSink(
      [&](adapter::logline::Level, std::string_view message, const std::vector<adapter::logline::Field>& fields) {
        lines.push_back(adapter::logline::Format(adapter::logline::Level::kWarn, message, fields));
      });
  // With "maybe" ignored and no endpoint set, the run ends after the store is made instead of
  // entering the reconnect loop.
  WriteConfig(R"({"WINDOWS_PRINTERS_STANDALONE": "maybe", "WINDOWS_PRINTERS_STORE_PTH": "x.db"})");
  Status s = Run();
  adapter::logline::SetSink(previous);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // Counts lines instead of merely finding one, so a setting warned about twice fails the test as
  // well.
  auto warned = [&](std::string_view key) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("configuration setting ignored") != std::string::npos &&
             l.find("config_key=" + std::string(key)) != std::string::npos;
    });
  };
  EXPECT_EQ(warned("WINDOWS_PRINTERS_STANDALONE"), 1);
  EXPECT_EQ(warned("WINDOWS_PRINTERS_STORE_PTH"), 1);
  EXPECT_EQ(warned("WINDOWS_PRINTERS_STORE_PATH"), 0);
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("config_value=maybe") != std::string::npos; }),
            lines.end());
  EXPECT_TRUE(std::filesystem::exists(Store())) << "the misspelt store key is not taken";
}

// An absolute CUPS folder that does not exist is warned about at start, naming the key and the folder;
// one that exists, or none set, gives no warning; the program goes on either way.
TEST_F(ProgramTest, AMissingCUPSFolderIsWarnedAtStart) {
  // Made once before the loop, for the "present" case; the "no-cups" folder is never created.
  std::filesystem::create_directories(dir_.File("cups"));
  struct Case {
    std::string name;
    std::string value;  // as the file holds it; none when empty
    std::string folder;  // the folder a warning names; no warning when empty
  } cases[] = {
      {"missing", " " + dir_.File("no-cups") + " ", dir_.File("no-cups")},
      {"a file, not a folder", dir_.File("config.json"), dir_.File("config.json")},
      {"present", dir_.File("cups"), ""},
      {"not set", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    auto previous = adapter::logline::SetSink(
        [&](adapter::logline::Level level, std::string_view message, const std::vector<adapter::logline::Field>& fields) {
          if (level == adapter::logline::Level::kWarn) lines.push_back(adapter::logline::Format(level, message, fields));
        });
    // The value is pasted into the JSON text unescaped, which works for paths without quotes or
    // backslashes.
    WriteConfig(c.value.empty() ? "{}" : R"({"WINDOWS_PRINTERS_CUPS_BIN_DIR": ")" + c.value + R"("})");
    Status s = Run();
    adapter::logline::SetSink(previous);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    const auto warning = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("config_key=WINDOWS_PRINTERS_CUPS_BIN_DIR") != std::string::npos;
    });
    // Compares "a warning was found" with "a warning is expected", so both a missing and a surplus
    // one fail. Stopping here also keeps the dereferences below from touching the end iterator.
    ASSERT_EQ(warning != lines.end(), !c.folder.empty()) << ::testing::PrintToString(lines);
    if (c.folder.empty()) continue;
    EXPECT_NE(warning->find("configuration setting names a missing folder"), std::string::npos) << *warning;
    EXPECT_NE(warning->find("config_value=" + c.folder), std::string::npos) << *warning;
  }
}

TEST_F(ProgramTest, ConfigurationFileWinsAndRefusesListValues) {
  // If this address were used, the run would fail for want of a token, as the fixture has unset
  // it. Success with the empty address in the file therefore proves that an empty file value
  // overrides the environment.
  env_.Set("WINDOWS_PRINTERS_CORE_ADDR", "127.0.0.1:1");
  WriteConfig(R"({"WINDOWS_PRINTERS_CORE_ADDR": ""})");
  ASSERT_TRUE(Run().has_value()) << "the file's empty address means no endpoint";
  WriteConfig(R"({"WINDOWS_PRINTERS_CORE_ADDR": ["127.0.0.1:1"]})");
  auto s = Run();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "load config file " + dir_.File("config.json") +
                                     ": unsupported config value for WINDOWS_PRINTERS_CORE_ADDR");
}

TEST_F(ProgramTest, TCPWithoutTokenStopsBeforeConnecting) {
  Listener backend = Listener::TCP();
  ASSERT_TRUE(backend.ok());
  env_.Set("WINDOWS_PRINTERS_CORE_ADDR", backend.Address());
  // Spaces alone count as no token.
  env_.Set("WINDOWS_PRINTERS_CORE_TOKEN", "   ");
  auto s = Run();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "WINDOWS_PRINTERS_CORE_TOKEN is required for a TCP back-end");
  // The system completes TCP connections to a listening socket before anyone accepts them, so one
  // made during the finished run would still be waiting here.
  EXPECT_EQ(backend.Accept(100), nullptr) << "no connection was made";
}

TEST_F(ProgramTest, RelativeCUPSFolderStopsTheProgram) {
  Listener backend = Listener::TCP();
  env_.Set("WINDOWS_PRINTERS_CORE_ADDR", backend.Address());
  // Address and token are both good, which leaves the relative folder as the one reason to stop. A
  // missing absolute folder, by contrast, gives just a warning.
  env_.Set("WINDOWS_PRINTERS_CORE_TOKEN", "t");
  env_.Set("WINDOWS_PRINTERS_CUPS_BIN_DIR", "tools/cups");
  auto s = Run();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "WINDOWS_PRINTERS_CUPS_BIN_DIR must be an absolute folder: tools/cups");
  EXPECT_EQ(backend.Accept(100), nullptr);
}

// Plays the back-end of one session: takes the hello, acknowledges it, asks for shutdown.
adapter::protocol::HelloPayload ServeOneSession(adapter::transport::SocketConn& conn) {
  (void)conn.SetDeadline(Context::Clock::now() + 10s);
  auto hello = adapter::protocol::DecodeMessage(conn);
  EXPECT_TRUE(hello.has_value());
  adapter::protocol::HelloPayload payload;
  EXPECT_TRUE(adapter::protocol::DecodeBody(hello->Body, payload).has_value());
  // The ack repeats the id of the hello, which ties the answer to the request; the shutdown that
  // follows carries an id of its own.
  EXPECT_TRUE(adapter::protocol::EncodeMessage(
                  conn, 1, hello->ID, "adapter.hello.ack",
                  adapter::protocol::EncodeBody(adapter::protocol::HelloAckPayload{"test-core", 5000}))
                  .has_value());
  EXPECT_TRUE(adapter::protocol::EncodeMessage(conn, 1, "s-1", "adapter.shutdown", "").has_value());
  // The bye is read before the function returns, so the program can finish its side of the session
  // while the connection is still open.
  auto bye = adapter::protocol::DecodeMessage(conn);
  EXPECT_TRUE(bye.has_value());
  EXPECT_EQ(bye->Type, "adapter.bye");
  return payload;
}

// In the fixture's runtime folder and in one too long for a socket address below it (whose socket is
// in the short folder): the program finds the back-end's socket where the back-end made it.
TEST_F(ProgramTest, PipeBeatsTheTCPAddress) {
  const std::string pipe = R"(\\.\pipe\norva-test-adapter)";
  // The second folder's name alone is 120 characters, more than the 108 bytes a Unix socket
  // address holds for its path on Linux.
  for (const std::string& run : {dir_.File("run"), dir_.File(std::string(120, 'r'))}) {
    SCOPED_TRACE(run);
    env_.Set("XDG_RUNTIME_DIR", run);
    std::filesystem::create_directories(run);
    // Called after XDG_RUNTIME_DIR is set, because the socket's place depends on it; the listener
    // must then exist before the program dials.
    auto path = pipepath::PrepareSocketPath(pipe);
    ASSERT_TRUE(path.has_value()) << path.error().message();
    Listener unix_backend = Listener::Unix(*path);
    ASSERT_TRUE(unix_backend.ok());
    Listener tcp_backend = Listener::TCP();
    env_.Set("WINDOWS_PRINTERS_PIPE_NAME", "  " + pipe + " ");
    env_.Set("WINDOWS_PRINTERS_CORE_ADDR", tcp_backend.Address());
    env_.Set("WINDOWS_PRINTERS_INSTANCE_ID", " inst-7 ");
    // Needs a thread of its own, since Run does not return until the back-end has acknowledged the
    // hello and asked for shutdown. A null connection yields an empty payload, so the comparisons
    // below fail without a crash.
    auto backend = std::async(std::launch::async, [&] {
      auto conn = unix_backend.Accept(10000);
      EXPECT_NE(conn, nullptr);
      return conn ? ServeOneSession(*conn) : adapter::protocol::HelloPayload{};
    });
    ASSERT_TRUE(Run().has_value());
    adapter::protocol::HelloPayload hello = backend.get();
    EXPECT_EQ(hello.Kind, "windows-printers");
    EXPECT_EQ(hello.AdapterVersion, "0.4.0-windows-queue");
    EXPECT_EQ(hello.Capabilities, Capabilities());
    // The id was set as " inst-7 ", so the surrounding spaces are dropped before it is sent.
    EXPECT_EQ(hello.InstanceID, "inst-7");
    EXPECT_EQ(hello.Token, "") << "a pipe needs no token";
    EXPECT_EQ(tcp_backend.Accept(50), nullptr);
  }
}

// A socket folder another account made first, or opened to everyone, may hold anyone's listener: the
// program refuses it, naming the folder, before it sends anything (the hello carries the token), and
// the listener there sees no connection.
TEST_F(ProgramTest, ASocketFolderOthersMayEnterIsRefusedBeforeTheHello) {
  const std::string pipe = R"(\\.\pipe\norva-test-adapter)";
  struct Case {
    std::string what;
    mode_t mode;
    bool other_owner;  // given to another account (needs root)
  } cases[] = {{"open to everyone", 0777, false}, {"another account's", 0700, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only root may give a folder away, so without root this case is passed over. With root, mode
    // 0700 would not keep the program out, so the refusal has to come from looking at the owner.
    if (c.other_owner && ::geteuid() != 0) continue;
    // A folder directly under /tmp keeps the path short, so that the socket lies in the
    // norva-pipes folder under test and not in the short one used for long paths.
    norva::testing::TempDir run("/tmp");
    env_.Set("XDG_RUNTIME_DIR", run.path().string());
    const std::string folder = run.File("norva-pipes");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    auto path = pipepath::SocketPath(pipe);
    ASSERT_TRUE(path.has_value());
    Listener other = Listener::Unix(*path);
    ASSERT_TRUE(other.ok());
    // The mode is set by chmod because mkdir applies the umask: with a umask of 022, asking mkdir
    // for 0777 would give 0755. It comes after the listener is bound, so the socket is already in
    // place when the folder is opened up or given away.
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    env_.Set("WINDOWS_PRINTERS_PIPE_NAME", pipe);
    env_.Set("WINDOWS_PRINTERS_CORE_TOKEN", "secret-token");
    auto s = Run();
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message().find("pipe socket folder is unsafe: " + folder + " ("), std::string::npos)
        << s.error().message();
    // The program has ended: a connection it made would be waiting in the listener's queue.
    EXPECT_EQ(other.Accept(0), nullptr) << "the program connected to a socket in a folder it must refuse";
  }
}

TEST_F(ProgramTest, StandaloneRetriesARefusingBackendAfterOneThenTwoSeconds) {
  Listener backend = Listener::TCP();
  env_.Set("WINDOWS_PRINTERS_CORE_ADDR", backend.Address());
  env_.Set("WINDOWS_PRINTERS_CORE_TOKEN", "tok");
  env_.Set("WINDOWS_PRINTERS_STANDALONE", " on ");
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The context is copied into the task, while cancel stays with the test and ends the loop from
  // outside.
  auto program = std::async(std::launch::async, [&, ctx = ctx] {
    std::ostringstream out;
    return run(ctx, {}, out);
  });
  std::vector<Context::Clock::time_point> attempts;
  std::vector<std::string> instances;
  // Three attempts give two gaps, enough to see the first wait and its doubling.
  for (int i = 0; i < 3; ++i) {
    auto conn = backend.Accept(10000);
    ASSERT_NE(conn, nullptr);
    attempts.push_back(Context::Clock::now());
    (void)conn->SetDeadline(Context::Clock::now() + 5s);
    auto hello = adapter::protocol::DecodeMessage(*conn);
    ASSERT_TRUE(hello.has_value());
    adapter::protocol::HelloPayload payload;
    ASSERT_TRUE(adapter::protocol::DecodeBody(hello->Body, payload).has_value());
    EXPECT_EQ(payload.Token, "tok");
    instances.push_back(payload.InstanceID);
    // Refused: the connection closes without an ack.
  }
  // The third refusal would be followed by a wait of 4 s, so the stop can arrive in the middle of
  // it and must still end the program.
  cancel();
  ASSERT_EQ(program.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(program.get().has_value()) << "a stop ends standalone mode without error";
  // The bounds leave 100 ms of slack below the nominal waits of 1 s and 2 s. The upper bound on
  // the first gap rules out a loop that starts at 2 s; the second gap has none, as a busy machine
  // may stretch it.
  EXPECT_GE(attempts[1] - attempts[0], 900ms);
  EXPECT_LT(attempts[1] - attempts[0], 1900ms);
  EXPECT_GE(attempts[2] - attempts[1], 1900ms);
  // No instance id is configured here, so the program makes one: 36 characters, the same in each
  // hello, so the back-end can recognise a reconnecting process.
  EXPECT_EQ(instances[0].size(), 36u);
  EXPECT_EQ(instances[0], instances[1]) << "one process keeps its instance id";
  EXPECT_EQ(instances[1], instances[2]);
}

TEST(ReconnectLoop, BackOffDoublesToThirtySecondsAndResetsAfterLongOrCleanSessions) {
  // Simulated time, moved by the sessions and the waits alone, so minutes of back-off pass without
  // real delay.
  Context::Clock::time_point now{};
  std::vector<std::int64_t> waits;
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Each entry: how long the session lasts and whether it fails.
  struct Session {
    std::chrono::seconds lasts;
    bool fails;
  };
  // Seven quick failures give 1, 2, 4, 8 and 16 s, then 30 s twice, as 32 s is capped. The 31 s
  // session resets the wait to 1 s although it fails, and the next failure gives 2 s. A session of
  // exactly 30 s is not long enough to reset, so 4 s follows. The clean one resets to 1 s again.
  std::vector<Session> sessions{{1s, true}, {1s, true}, {1s, true}, {1s, true}, {1s, true}, {1s, true},
                                {1s, true}, {31s, true}, {1s, true}, {30s, true}, {1s, false}, {1s, true}};
  std::size_t next = 0;
  LoopClock clock{[&] { return now; },
                  [&](const Context&, std::chrono::milliseconds d) {
                    waits.push_back(d.count());
                    now += d;
                    return true;
                  }};
  reconnectLoop(ctx, [&]() -> Status {
    const Session s = sessions[next++];
    now += s.lasts;
    // Cancelling inside the last session must end the loop without another wait, hence 11 waits
    // for 12 sessions. It also keeps the index from running past the list.
    if (next == sessions.size()) cancel();
    return s.fails ? Status(Fail(Error::New("refused"))) : Ok();
  }, clock);
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 1000, 2000, 4000, 1000}));
}

TEST(Identity, InstanceIDsAreFreshUUIDv7s) {
  auto a = newID();
  auto b = newID();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 36u);
  // In the 8-4-4-4-12 text form, position 14 is the version digit. Position 19 starts the variant
  // group, whose top two bits are 10, which leaves 8, 9, a or b.
  EXPECT_EQ((*a)[14], '7');
  EXPECT_TRUE((*a)[19] == '8' || (*a)[19] == '9' || (*a)[19] == 'a' || (*a)[19] == 'b');
}

}  // namespace norva::adaptercmd::program_test
