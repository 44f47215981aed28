// The two database tools as the technician runs them: real child processes on databases made by the
// real back-end and the real adapter program, their standard output, standard error and exit status,
// and kill -9 in the middle of a snapshot and of the legacy 023 transition.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/migrations/catalog.h"
#include "adapter/store/store.h"
#include "backend/platform/legacy023/legacy023.h"
#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/sqldb/testing/held_lock_fixture.h"
#include "testing/legacy023/legacy_db_fixture.h"
#include "testing/temp_dir.h"
#include "testing/build_paths.h"

// Runs each program through Child, which spawns it with its output going to files and hands back
// an Outcome once it has ended. ToolTest makes one set of stores for the whole suite with the real
// programs and gives each test its own copy, so a test may damage its files freely. LegacyToolTest
// adds a database with the old 23-step history and the digests that the transition command must be
// given. The tests then judge a run by its status, its text and the files it leaves, reading
// databases through short-lived SQLite connections of their own. The kill and lease tests drive
// Child directly, because they must act while the tool is still running.
extern char** environ;

namespace norva::backenddbtool::dbtool_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kBackendTool = norva::testing::BuildProgram("norva-backend-dbtool");
const std::string kAdapterTool = norva::testing::BuildProgram("norva-adapter-dbtool");
const std::string kBackend = norva::testing::BuildProgram("norva-edge-backend");
const std::string kAdapter = norva::testing::BuildProgram("norva-edge-adapter-windows");

// A status of -1 means that the program never started. A value above 128 means that a signal ended
// it, as Child::Wait reckons it.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  // With no line feed in the text, find gives npos and substr returns the whole of it, so a single
  // unterminated line still works and an empty text stays empty.
  std::string FirstErrLine() const { return err.substr(0, err.find('\n')); }
};

// A child process with its standard output and error in files.
class Child {
 public:
  // The arguments and the extra environment entries, each written NAME=value, need to live only
  // until posix_spawn returns, because the new process has its own copy. The two paths are kept,
  // since Finish reads the files later.
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& out_path,
        const std::string& err_path, const std::vector<std::string>& env = {})
      : out_path_(out_path), err_path_(err_path) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    // posix_spawn takes pointers to non-const char but does not write to the strings, so the cast
    // is only there to fit its signature.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    for (const std::string& e : env) env_text.push_back(e);
    std::vector<char*> envp;
    // Pointers are taken only once env_text is complete. Adding another string could move the
    // earlier ones and leave the pointers dangling.
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as standard input, a program that tries to read gets end of file at once
    // instead of waiting for a terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC matters because ToolTest::Run uses the same two files for each run; without it, the
    // tail of a longer earlier output could remain.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The program is given as a path and PATH is not searched. The call returns its error number
    // directly instead of setting errno.
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // After a failed spawn the pid has no defined value. With -1, Wait and the destructor do
    // nothing, and Finish reports status -1.
    if (rc != 0) pid_ = -1;
  }
  ~Child() {
    // A test that leaves early through a failed ASSERT must not leave its program running on files
    // that are about to be deleted. SIGKILL also ends a process that is stopped by SIGSTOP, as the
    // lease test may leave one.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // Reaping here keeps the killed process from staying behind as a zombie.
      Wait();
    }
  }
  // Gives the process id until Wait has reaped the child and -1 afterwards, so signals have to be
  // sent before Wait or Finish.
  pid_t pid() const { return pid_; }
  int Wait() {
    // A second call, or one after a failed start, returns the remembered status without waiting
    // again. This lets a test call Wait or Finish and still leave the destructor to run.
    if (pid_ <= 0) return status_;
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    // Once reaped, the number may be given to another process, so it is forgotten before the
    // destructor could send it a signal.
    pid_ = -1;
    // Follows the shell's convention: an exit with 1 gives 1, while death by SIGKILL, signal 9,
    // gives 128 + 9 = 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
  }
  Outcome Finish() {
    Outcome o;
    // The wait comes first because the output files are complete only once the process has ended.
    // There is no time limit, so a program that hangs also hangs the test.
    o.status = Wait();
    o.out = norva::testing::ReadFile(out_path_);
    o.err = norva::testing::ReadFile(err_path_);
    return o;
  }

 private:
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Waits until the condition holds; false after the limit.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  // The steady clock keeps the limit right even if the system's wall clock is set while the test
  // waits.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // Looks once more after the limit, so that a condition which came true during the last sleep
  // still counts on a slow machine.
  return done();
}

std::string FileSHA(const std::string& path) {
  auto h = legacy023::fileHash(path);
  // A read error becomes text instead of a digest, so a comparison with a real digest fails and
  // shows the reason.
  return h ? *h : "unreadable: " + h.error().message();
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  // lstat reports on a link itself and not on what it points to. A file that cannot be looked up
  // gives 0, which differs from the modes the tests expect.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Drops the file type and keeps the permission and special bits: a regular file with mode
  // 0100600 gives 0600.
  return st.st_mode & 07777;
}

// Runs SQL on a database file with its own connection (foreign keys on).
void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // A failed ASSERT leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  int rc = sqlite3_exec(db, ("PRAGMA foreign_keys=ON;" + sql).c_str(), nullptr, nullptr, &message);
  // The message belongs to SQLite and is copied before it is freed. The connection is closed
  // before the check too, so a failed statement does not leave the file open for the tools that
  // run next.
  std::string text = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// The first column of the first row of a query, as text.
std::string Scalar(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out = "<none>";
  // Opening read-only keeps a look at a missing path from creating an empty database there.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out = text != nullptr ? reinterpret_cast<const char*>(text) : "<null>";
    }
    // The statement has to be finalized before the close, because sqlite3_close refuses a
    // connection that still has one. Finalizing a null statement does nothing.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

std::size_t SnapshotFiles(const std::string& folder) {
  if (!fs::exists(folder)) return 0;
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    // Adds 1 for a match and 0 otherwise. A name ending in ".db.tmp" or ".db-journal" fails the
    // second test, so pending copies and side files are not counted.
    n += name.starts_with("migration-") && name.ends_with(".db");
  }
  return n;
}

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // The directory iterator promises no order, so sorting is what allows two lists to be compared
  // directly.
  std::sort(names.begin(), names.end());
  return names;
}

// Any file at all in the folder: a snapshot being copied or one already made.
bool AnyFile(const std::string& folder) { return !Names(folder).empty(); }

// Whether another connection holds the lease on the store's lock file right now: an immediate
// transaction of this one cannot begin there. One that could is rolled back at once.
bool LeaseHeld(const std::string& db_path) {
  sqlite3* db = nullptr;
  bool held = false;
  // Without the create flag, a store that has no lock file yet reads as not held, and looking does
  // not make the file.
  if (sqlite3_open_v2((db_path + ".migration-lock.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    // No waiting: the answer must describe this moment, not one some seconds later.
    sqlite3_busy_timeout(db, 0);
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // Only a busy answer means that another connection holds the lease; other errors read as not
    // held.
    held = rc == SQLITE_BUSY;
    if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  return held;
}

// Stops the process and waits until it stands still; false when it ended instead (it is left for its
// owner to reap).
bool StopAndWait(pid_t pid) {
  ::kill(pid, SIGSTOP);
  siginfo_t info{};
  // SIGSTOP takes effect some time after kill returns, hence the wait. WEXITED keeps it from
  // blocking for ever on a process that has ended, and WNOWAIT leaves the exit status in place for
  // Child::Wait.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0) return false;
  return info.si_code == CLD_STOPPED;
}

// Gives each test real stores without the cost of starting both programs again. The suite step
// fills made_ once, SetUp copies from it into dir_, and the helpers run a tool against that copy.
class ToolTest : public ::testing::Test {
 protected:
  // A back-end database made by the real program: started on a fresh folder, then stopped. Made once;
  // each test works on its own copy.
  static void SetUpTestSuite() {
    made_ = new norva::testing::TempDir();
    const std::string data = made_->File("data");
    const std::string config = made_->File("config.json");
    // Port 0 lets the system choose a free port, so parallel test runs do not collide. The
    // folder's path is put into the JSON as it is, so it must hold no character that JSON would
    // need escaped.
    norva::testing::WriteFile(config, R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_SQLITE_PATH": ")" + data +
                                          R"(/pos-edge.db", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false})");
    Child backend(kBackend, {}, made_->File("backend.out"), made_->File("backend.err"), {"POS_CONFIG_PATH=" + config});
    // Must hold before the kill below: after a failed start the pid is -1, and kill with -1
    // signals every process the user may reach.
    ASSERT_GT(backend.pid(), 0);
    const std::string log = data + "/logs/pos-edge.log";
    bool up = Eventually([&] {
      // The log appears some time after the start, so its existence is checked before it is read.
      // Its listening line is the sign that the databases are ready.
      return fs::exists(log) && norva::testing::ReadFile(log).find("Norva.Edge.Backend listening") != std::string::npos;
    });
    ::kill(backend.pid(), SIGTERM);
    // The back-end is reaped before the startup result is checked, so that a failure message can
    // show its complete standard error.
    Outcome stopped = backend.Finish();
    ASSERT_TRUE(up) << stopped.err;
    // Zero proves that the program handled SIGTERM and shut down by itself; death by the signal
    // would give 128 + 15 = 143.
    ASSERT_EQ(stopped.status, 0) << stopped.err;

    // The adapter program with no back-end endpoint migrates its store and exits.
    const std::string adapter_config = made_->File("windows-printers.json");
    norva::testing::WriteFile(adapter_config, R"({"WINDOWS_PRINTERS_STORE_PATH": ")" + made_->File("printers/windows-printers.db") + "\"}");
    Child adapter(kAdapter, {}, made_->File("adapter.out"), made_->File("adapter.err"),
                  {"WINDOWS_PRINTERS_CONFIG_PATH=" + adapter_config});
    // This program is expected to end by itself, so it gets no signal.
    Outcome a = adapter.Finish();
    ASSERT_EQ(a.status, 0) << a.err;
  }
  static void TearDownTestSuite() {
    delete made_;
    made_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(made_, nullptr);
    fs::create_directories(dir_.File("data"));
    for (const auto& e : fs::directory_iterator(made_->File("data"))) {
      // Subfolders such as logs are left out, while a side file lying next to a database comes
      // along. copy_file fails on an existing target, so a test that calls SetUp again must first
      // remove both folders.
      if (e.is_regular_file()) fs::copy_file(e.path(), dir_.File("data/" + e.path().filename().string()));
    }
    fs::create_directories(dir_.File("printers"));
    // Only the main database file is copied for the adapter, unlike the back-end's folder, where
    // each regular file is taken.
    fs::copy_file(made_->File("printers/windows-printers.db"), dir_.File("printers/windows-printers.db"));
  }

  std::string Db() const { return dir_.File("data/pos-edge.db"); }
  std::string GuestsDb() const { return dir_.File("data/guests.db"); }
  std::string PrintersDb() const { return dir_.File("printers/windows-printers.db"); }
  // Only names the folder. The fixture does not create it, so its presence after a run shows that
  // a tool got as far as making it.
  std::string B() const { return dir_.File("B"); }

  // Blocks until the program ends and overwrites the output of the run before. A test that needs
  // two programs at once makes a Child with its own output files.
  Outcome Run(const std::string& program, const std::vector<std::string>& args) {
    Child c(program, args, dir_.File("tool.out"), dir_.File("tool.err"));
    return c.Finish();
  }
  Outcome Backend(const std::vector<std::string>& args) { return Run(kBackendTool, args); }
  // About 100 MB more in the back-end's database, so that a snapshot takes a while.
  void Ballast() {
    // 25,000 rows of 4,000 bytes come to 100,000,000 bytes. The tests that stop or kill a tool in
    // the middle of its copy depend on this extra time.
    ASSERT_NO_FATAL_FAILURE(Exec(Db(),
                                 "CREATE TABLE ballast(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                                 "WHERE i<25000) INSERT INTO ballast SELECT randomblob(4000) FROM n;"));
  }
  Outcome Adapter(const std::vector<std::string>& args) { return Run(kAdapterTool, args); }

  // Shared by all tests of the suite and only read by them; changes belong in dir_, which is new
  // for each test because GoogleTest builds a new fixture object every time.
  static norva::testing::TempDir* made_;
  norva::testing::TempDir dir_;
};

norva::testing::TempDir* ToolTest::made_ = nullptr;

// Runs a table of command lines one after another on the same copies. Rows therefore see what
// earlier ones did, and the rows that use the missing path also prove that no earlier run created
// it.
TEST_F(ToolTest, CommandLinesAndStoragesGiveTheirStatusAndFirstLine) {
  // Lies in an existing folder, so the only thing wrong with this path is that there is no file.
  const std::string missing = dir_.File("data/missing.db");
  struct Case {
    bool adapter;
    std::vector<std::string> args;
    int status;
    std::string err_first_line;  // prefix
    std::string out;             // exact, without the line feed; "*" for anything
  };
  const std::string invalid = "DB_MIGRATION_CONFIG_INVALID: storage=pos-backend version=0";
  // The rows pin down parsing as well as results. Parsing stops at the first plain word, so
  // "-nosuch" after "stop-here" is not an error. Statements run in a fixed order whatever the
  // order of the flags: wal-checkpoint, optimize, vacuum, vacuum-into. Bad flags give status 2 and
  // refused work gives 1. The upper-case digest passes the command-line checks, since that run
  // fails with DEV_DATABASE_INCOMPATIBLE and not with the configuration error.
  const std::vector<Case> cases = {
      {false, {}, 1, "sqlite maintenance: обязателен параметр -db", ""},
      {false, {"-db", "   "}, 1, "sqlite maintenance: обязателен параметр -db", ""},
      {false, {"-db", Db(), "-vacuum"}, 1, "sqlite maintenance: VACUUM/VACUUM INTO требует явный параметр -force", ""},
      {false, {"-db", Db(), "-vacuum-into", dir_.File("t.db")}, 1, "sqlite maintenance: VACUUM/VACUUM INTO требует", ""},
      {false, {"-db", Db(), "-update-readiness", "-backup-dir", B()}, 1, invalid, ""},
      {false, {"-db", Db(), "-update-readiness", "-backup-module", "edge-guests"}, 1,
       "DB_MIGRATION_CONFIG_INVALID: storage=edge-guests version=0", ""},
      {false, {"-db", Db(), "-update-readiness", "-optimize"}, 1, invalid, ""},
      {false, {"-db", Db(), "-adopt-orin-legacy-023", "-update-readiness", "-backup-dir", B()}, 1, invalid, ""},
      {false, {"-db", Db(), "-adopt-orin-legacy-023"}, 1, invalid, ""},
      {false, {"-db", Db(), "-adopt-orin-legacy-023", "-backup-dir", B(), "-optimize"}, 1, invalid, ""},
      {false, {"-db", Db(), "-expected-source-sha256", " "}, 1, invalid, ""},
      {false, {"-db", Db(), "-expected-wal-sha256", std::string(64, 'a')}, 1, invalid, ""},
      {false, {"-db", Db(), "-adopt-orin-legacy-023", "-backup-dir", B(), "-expected-source-sha256", std::string(64, 'A'),
               "-expected-wal-sha256", std::string(64, 'a')},
       1, "DEV_DATABASE_INCOMPATIBLE: storage=pos-backend version=0", ""},
      {false, {"-nosuch"}, 2, "flag provided but not defined: -nosuch", ""},
      {false, {"-db"}, 2, "flag needs an argument: -db", ""},
      {false, {"-force=maybe"}, 2, "invalid boolean value \"maybe\" for -force", ""},
      {false, {"-h"}, 0, "Usage of ", ""},
      {false, {"--db=" + missing}, 0, "", R"({"storage_id":"pos-backend","present":false})"},
      {false, {"-db", missing, "stop-here", "-nosuch"}, 0, "", R"({"storage_id":"pos-backend","present":false})"},
      {false, {"-db", missing, "-update-readiness"}, 1, invalid, ""},
      {false, {"-db", Db(), "-last-cash-close", "-backup-dir", B()}, 1, invalid, ""},
      {false, {"-db", Db(), "-last-cash-close", "-update-readiness"}, 1, invalid, ""},
      {false, {"-db", Db(), "-last-cash-close", "-optimize"}, 1, invalid, ""},
      {false, {"-db", Db(), "-last-cash-close", "-backup-module", "edge-guests"}, 1,
       "DB_MIGRATION_CONFIG_INVALID: storage=edge-guests version=0", ""},
      {false, {"-db", missing, "-last-cash-close"}, 0, "", R"({"storage_id":"pos-backend","present":false})"},
      {true, {"-db", PrintersDb(), "-last-cash-close"}, 2, "flag provided but not defined: -last-cash-close", ""},
      {false, {"-db", missing, "-optimize"}, 1, "DB_MIGRATION_BACKUP_FAILED: storage=pos-backend version=0", ""},
      {false, {"-db", Db(), "-backup-module", "nosuch"}, 1, "DB_MIGRATION_CONFIG_INVALID: storage=nosuch version=0", ""},
      {false, {"-db", Db(), "-backup-module", "nosuch", "-optimize"}, 0, "", R"({"storage_id":"nosuch","statements":["optimize"]})"},
      {false, {"-db", missing, "-backup-module", "nosuch"}, 0, "", R"({"storage_id":"nosuch","present":false})"},
      {false, {"-db", Db(), "-vacuum", "-force"}, 0, "", R"({"storage_id":"pos-backend","statements":["vacuum"]})"},
      {false, {"-db", Db(), "-vacuum-into", dir_.File("all.db"), "-optimize", "-force", "-wal-checkpoint", "-vacuum"}, 0, "",
       R"({"storage_id":"pos-backend","statements":["wal-checkpoint","optimize","vacuum","vacuum-into"]})"},
      {false, {"-db", Db(), "-update-readiness"}, 0, "",
       R"({"ready":true,"open_cash_sessions":0,"open_orders":0,"unsent_outbox":0,"pending_print_jobs":0,"pending_print_targets":0})"},
      {true, {"-db", PrintersDb(), "-update-readiness"}, 2, "flag provided but not defined: -update-readiness", ""},
      {true, {"-db", PrintersDb(), "-backup-module", "pos-backend"}, 1, invalid, ""},
      {true, {"-db", missing, "-adopt-known-legacy", "-backup-dir", B()}, 1,
       "DB_MIGRATION_BACKUP_FAILED: storage=windows-printers version=0", ""},
      {true, {"-db", PrintersDb(), "-adopt-known-legacy"}, 1, "DB_MIGRATION_CONFIG_INVALID: storage=windows-printers version=0", ""},
      {true, {"-db", missing}, 0, "", R"({"storage_id":"windows-printers","present":false})"},
      {true, {"-db", PrintersDb(), "-wal-checkpoint", "-optimize"}, 0, "",
       R"({"storage_id":"windows-printers","statements":["wal-checkpoint","optimize"]})"},
      {true, {"-db", PrintersDb(), "-vacuum"}, 1, "sqlite maintenance: VACUUM/VACUUM INTO требует явный параметр -force", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = c.adapter ? Adapter(c.args) : Backend(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    // Every text starts with an empty prefix, so a row that expects silence needs this exact
    // comparison instead.
    if (c.err_first_line.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      // A prefix is enough because some lines go on with text that depends on the machine, such as
      // the program's path after "Usage of ".
      EXPECT_TRUE(o.FirstErrLine().starts_with(c.err_first_line)) << o.err;
    }
    if (c.out != "*") {
      // The tools end their JSON with one line feed, which the table leaves out. An empty entry
      // means no output at all, not an empty line.
      EXPECT_EQ(o.out, c.out.empty() ? "" : c.out + "\n");
    }
  }
  EXPECT_FALSE(fs::exists(B())) << "no refused run may create the backup folder";
}

TEST_F(ToolTest, TheFlagListingNamesEveryFlagAndNoSectionNumber) {
  for (bool adapter : {false, true}) {
    SCOPED_TRACE(adapter ? "adapter" : "back-end");
    Outcome o = adapter ? Adapter({"-h"}) : Backend({"-h"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    for (const char* flag : {"-db", "-vacuum", "-vacuum-into", "-optimize", "-wal-checkpoint", "-force", "-backup-dir",
                             "-backup-module", "-backup-reason"}) {
      // The two leading spaces tie the match to an entry of the listing and not to a mention of
      // the flag inside a description.
      EXPECT_NE(o.err.find(std::string("  ") + flag), std::string::npos) << flag;
    }
    EXPECT_NE(o.err.find("выполнить safe online backup в указанную директорию"), std::string::npos) << o.err;
    // Past "Usage of <program path>:", no description carries a section number such as 20.2.
    const std::string listing = o.err.substr(o.err.find('\n') + 1);
    EXPECT_FALSE(std::regex_search(listing, std::regex(R"([0-9]+\.[0-9]+)"))) << o.err;
  }
}

TEST_F(ToolTest, InspectsTheStoresOfTheBackEndTheGuestsPluginAndTheAdapter) {
  Outcome o = Backend({"-db", Db()});
  ASSERT_EQ(o.status, 0) << o.err;
  Json j = Json::parse(o.out);
  EXPECT_EQ(j["storage_id"], "pos-backend");
  EXPECT_EQ(j["present"], true);
  EXPECT_EQ(j["state"]["migration_engine"], "goose-provider-v1");
  EXPECT_EQ(j["state"]["marker_format"], "norva-pos-db-migrations-v1");
  // An empty list of pending steps is printed as null and not as [], so a check for an empty array
  // would fail here.
  EXPECT_TRUE(j["state"]["plan"]["Pending"].is_null());
  EXPECT_EQ(j["state"]["plan"]["AppliedVersions"], Json::array({1, 2, 3, 4, 5}));
  EXPECT_EQ(j["state"]["applied"].size(), 5u);
  EXPECT_EQ(o.out.find('<'), std::string::npos);

  ASSERT_TRUE(fs::exists(GuestsDb()));
  // The path alone does not tell the tool which store it is given. Without -backup-module it takes
  // the file for pos-backend, as the first inspection shows.
  Outcome g = Backend({"-backup-module", "edge-guests", "-db", GuestsDb()});
  ASSERT_EQ(g.status, 0) << g.err;
  Json gj = Json::parse(g.out);
  EXPECT_EQ(gj["storage_id"], "edge-guests");
  EXPECT_EQ(gj["state"]["plan"]["StorageID"], "edge-guests");
  EXPECT_EQ(gj["state"]["migration_engine"], "goose-provider-v1");

  Outcome a = Adapter({"-db", PrintersDb()});
  ASSERT_EQ(a.status, 0) << a.err;
  Json aj = Json::parse(a.out);
  EXPECT_EQ(aj["storage_id"], "windows-printers");
  EXPECT_EQ(aj["state"]["migration_engine"], "goose-provider-v1");

  // Read-only inspection leaves the files alone.
  EXPECT_EQ(Backend({"-db", Db()}).out, o.out);
}

// The running program (or a backup copy) holds the database's lock for a moment: both tools wait it
// out instead of failing as locked.
TEST_F(ToolTest, BothToolsWaitOutALockOfAMoment) {
  struct Case {
    const char* name;
    std::string db;
    bool adapter;
  } cases[] = {{"back-end", Db(), false}, {"adapter", PrintersDb(), true}};
  for (const Case& c : cases) {
    sqldb::testsupport::HeldLock lock(c.db);
    // Without a lock that is really held, the tools would succeed at once and the test would prove
    // nothing.
    ASSERT_TRUE(lock.held()) << c.name;
    // The release has to be arranged before the tool starts, because running it blocks this thread
    // until it ends.
    lock.ReleaseAfter(std::chrono::milliseconds(1500));
    Outcome o = c.adapter ? Adapter({"-db", c.db}) : Backend({"-db", c.db});
    EXPECT_EQ(o.status, 0) << c.name << ": " << o.err;
    EXPECT_EQ(o.err.find("locked"), std::string::npos) << c.name << ": " << o.err;
  }
}

TEST_F(ToolTest, ReadinessReportsEachKindOfUnfinishedWork) {
  // The parent rows that orders, sessions and print jobs refer to, written in the order that
  // foreign keys demand.
  const std::string site =
      "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) VALUES ('rest-1', 'Main', 'UTC', 'RUB', 1, 't', 't');"
      "INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, updated_at) VALUES ('node-1', 'rest-1', 'EDGE-1', 'Edge', 'edge-node', 1, 't', 't', 't');"
      "INSERT INTO roles (id, name, permissions_json, active, created_at, updated_at) VALUES ('role-1', 'Cashier', '{}', 1, 't', 't');"
      "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) VALUES ('emp-1', 'rest-1', 'role-1', 'Anna', '', 1, 't', 't');"
      "INSERT INTO shifts (id, restaurant_id, device_id, opened_by_employee_id, status, business_date_local, opened_at, opening_cash_amount, created_at, updated_at) VALUES ('sh-1', 'rest-1', 'node-1', 'emp-1', 'open', '2024-05-01', 't', 0, 't', 't');"
      "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, created_at, updated_at) VALUES ('sec-1', 'rest-1', 'Hall', 'hall_section', 't', 't');"
      "INSERT INTO tables (id, restaurant_id, section_id, name, seats, active, created_at, updated_at) VALUES ('tab-1', 'rest-1', 'sec-1', 'T1', 4, 1, 't', 't');"
      "INSERT INTO sales_points (id, restaurant_id, name, analytics_tag, default_table_id, created_at, updated_at) VALUES ('sp-1', 'rest-1', 'Bar', 'bar', 'tab-1', 't', 't');";
  auto order = [](std::string id, std::string status) {
    return "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, table_id, status, table_name, guest_count, "
           "opened_at, created_at, updated_at) VALUES ('" + id + "', 'e-" + id + "', 'rest-1', 'node-1', 'sh-1', 'tab-1', '" + status +
           "', 'T1', 2, 't', 't', 't');";
  };
  // The sales point's sequence is 1 for an open session and 2 for any other status, so one of each
  // can stand at the same sales point without sharing a number.
  auto cash = [](std::string status) {
    return "INSERT INTO cash_sessions (id, edge_cash_session_id, restaurant_id, device_id, sales_point_id, shift_id, "
           "opened_by_employee_id, status, business_date_local, opening_cash_amount, opened_at, created_at, updated_at, "
           "sales_point_sequence) VALUES ('cs-" + status + "', 'e-cs-" + status + "', 'rest-1', 'node-1', 'sp-1', 'sh-1', 'emp-1', '" +
           status + "', '2024-05-01', 0, 't', 't', 't', " + (status == "open" ? "1" : "2") + ");";
  };
  // Only rows going from edge to cloud carry the producer columns and the payload digest; the
  // other directions store NULL in all four. The sequence number also forms the command id, so it
  // must differ between rows of one case.
  auto outbox = [](int seq, std::string status, std::string direction) {
    std::string s = std::to_string(seq);
    std::string producer = direction == "edge_to_cloud"
                               ? "'node-1', 'epoch-p', " + s + ", '44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a'"
                               : "NULL, NULL, NULL, NULL";
    return "INSERT INTO pos_sync_outbox (command_id, sequence_no, origin, device_id, node_device_id, aggregate_type, aggregate_id, "
           "command_type, payload_json, status, sync_direction, producer_id, producer_epoch_id, producer_sequence, payload_sha256_hex, "
           "created_at, updated_at) VALUES ('cmd-" + s + "', " + s + ", 'edge_device', 'node-1', 'node-1', 'Order', 'o', 'x', '{}', '" +
           status + "', '" + direction + "', " + producer + ", 't', 't');";
  };
  auto print = [](std::string id, std::string status) {
    return "INSERT INTO print_jobs (id, restaurant_id, document_type, source_kind, source_id, status, created_at, updated_at) "
           "VALUES ('" + id + "', 'rest-1', 'precheck', 'precheck', '" + id + "', '" + status + "', 't', 't');";
  };
  struct Case {
    std::string name;
    std::string seed;
    std::string expected;
  };
  // Each case after the first raises exactly one counter, so a query that looks at the wrong table
  // or status shows at once. Open and locked orders both count, giving 2, as do pending and
  // processing jobs. In the first case the pending outbox row going down and the failed local one
  // leave the count at 0, because only rows going up to the cloud matter.
  const std::vector<Case> cases = {
      {"finished work never counts",
       order("o-closed", "closed") + order("o-cancelled", "cancelled") + cash("closed") + outbox(1, "sent", "edge_to_cloud") +
           outbox(2, "pending", "cloud_to_edge") + outbox(3, "failed", "local_only") + print("p-ok", "succeeded") +
           print("p-failed", "failed") + print("p-cancelled", "cancelled"),
       R"({"ready":true,"open_cash_sessions":0,"open_orders":0,"unsent_outbox":0,"pending_print_jobs":0,"pending_print_targets":0})"},
      {"an open cash session", cash("open"),
       R"({"ready":false,"open_cash_sessions":1,"open_orders":0,"unsent_outbox":0,"pending_print_jobs":0,"pending_print_targets":0})"},
      {"an open and a locked order", order("o-open", "open") + order("o-locked", "locked"),
       R"({"ready":false,"open_cash_sessions":0,"open_orders":2,"unsent_outbox":0,"pending_print_jobs":0,"pending_print_targets":0})"},
      {"an outbox row that failed going up", outbox(1, "failed", "edge_to_cloud"),
       R"({"ready":false,"open_cash_sessions":0,"open_orders":0,"unsent_outbox":1,"pending_print_jobs":0,"pending_print_targets":0})"},
      {"queued and printing jobs", print("p-1", "pending") + print("p-2", "processing"),
       R"({"ready":false,"open_cash_sessions":0,"open_orders":0,"unsent_outbox":0,"pending_print_jobs":2,"pending_print_targets":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy of the back-end's database.
    fs::remove_all(dir_.File("data"));
    // Both folders have to go before SetUp runs again, because its copies fail on files that
    // already exist.
    fs::remove_all(dir_.File("printers"));
    SetUp();
    ASSERT_NO_FATAL_FAILURE(Exec(Db(), site + c.seed));
    Outcome o = Backend({"-db", Db(), "-update-readiness"});
    // The status is 0 even when the store is not ready. The verdict stands only in the JSON, and a
    // script must read it there.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.expected + "\n");
  }

  // The last cash close, read the same way: the newest close of a closed session, in UTC, whatever
  // order the rows were written in; an open session does not count.
  fs::remove_all(dir_.File("data"));
  fs::remove_all(dir_.File("printers"));
  SetUp();
  ASSERT_NO_FATAL_FAILURE(Exec(Db(), site));
  // With no closed session the run still succeeds and gives an empty string, not null and not an
  // error.
  Outcome none = Backend({"-db", Db(), "-last-cash-close"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "{\"last_cash_session_closed_at\":\"\"}\n");
  // The closing time goes into the SQL as it stands, so callers pass either a quoted text or the
  // bare word NULL.
  auto closed = [](std::string id, int sequence, std::string status, std::string closed_at) {
    return "INSERT INTO cash_sessions (id, edge_cash_session_id, restaurant_id, device_id, sales_point_id, shift_id, "
           "opened_by_employee_id, status, business_date_local, opening_cash_amount, opened_at, created_at, updated_at, "
           "sales_point_sequence, closed_at) VALUES ('" + id + "', 'e-" + id + "', 'rest-1', 'node-1', 'sp-1', 'sh-1', "
           "'emp-1', '" + status + "', '2026-03-01', 0, 't', 't', 't', " + std::to_string(sequence) + ", " + closed_at + ");";
  };
  // The later close is inserted first, so insertion order cannot give the right answer. Its clock
  // time, 19:00, is also earlier than the other's 22:00, so the date has to decide. The fraction
  // .25 must come back unchanged.
  ASSERT_NO_FATAL_FAILURE(Exec(Db(), closed("cs-2", 2, "closed", "'2026-03-02T19:00:00.25Z'") +
                                         closed("cs-1", 1, "closed", "'2026-03-01T22:00:00Z'") +
                                         closed("cs-3", 3, "open", "NULL")));
  Outcome last = Backend({"-db", Db(), "-last-cash-close"});
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(last.out, "{\"last_cash_session_closed_at\":\"2026-03-02T19:00:00.25Z\"}\n");
}

TEST_F(ToolTest, SnapshotIsPrivateVerifiedAndRotated) {
  Outcome o = Backend({"-db", Db(), "-backup-dir", B(), "-wal-checkpoint", "-optimize"});
  ASSERT_EQ(o.status, 0) << o.err;
  Json j = Json::parse(o.out);
  const std::string path = j["path"];
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(B()));
  // The folder did not exist before, so this is the mode the tool itself gave it.
  EXPECT_EQ(Mode(B()), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(j["size_bytes"], fs::file_size(path));
  // The digest as the system's own tool reckons it.
  std::string command = "sha256sum '" + path + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  // The digest fills the first 64 characters of the line, so it does not matter if a very long
  // path is cut off by the buffer.
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  ::pclose(pipe);
  EXPECT_EQ(std::string(line).substr(0, 64), j["sha256"]);
  EXPECT_EQ(j["state"]["migration_engine"], "goose-provider-v1");
  EXPECT_EQ(Scalar(path, "PRAGMA quick_check"), "ok");

  // With the run above this makes seven snapshots, of which five stay. The two oldest are removed,
  // and the first path is one of them.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Backend({"-db", Db(), "-backup-dir", B()}).status, 0);
  EXPECT_EQ(SnapshotFiles(B()), 5u) << [&] {
    std::string names;
    for (const auto& e : fs::directory_iterator(B())) names += e.path().filename().string() + "\n";
    return names;
  }();
  EXPECT_FALSE(fs::exists(path)) << "the oldest snapshot goes first";

  // A folder that is a link is refused and gets nothing.
  const std::string real = dir_.File("real"), link = dir_.File("link");
  fs::create_directories(real);
  fs::create_directory_symlink(real, link);
  Outcome linked = Backend({"-db", Db(), "-backup-dir", link});
  EXPECT_EQ(linked.status, 1);
  // Version 5 is the last step applied to this store. The refusal thus comes after the database
  // was read, unlike the failures on a missing file, which report version 0.
  EXPECT_EQ(linked.FirstErrLine(), "DB_MIGRATION_BACKUP_FAILED: storage=pos-backend version=5");
  EXPECT_TRUE(fs::is_empty(real));
}

TEST_F(ToolTest, SnapshotWaitsForTheLeaseOfAnotherProcessThenGivesUp) {
  // The copy must last long enough for the loop below to catch the other run while it still holds
  // the lease.
  ASSERT_NO_FATAL_FAILURE(Ballast());
  // Another run holds the lease: stopped while it takes its snapshot. It is stopped before it is
  // looked at and let go on a little at a time until it stands holding the lease, so that however
  // late this test gets a core, the lease it finds held stays held. A run that ended between two
  // looks is started again.
  std::optional<Child> holder;
  bool stopped_holding = false;
  for (int run = 0; run < 3 && !stopped_holding; ++run) {
    if (holder) {
      // A run that got away must have ended well. A failure here means that the tool broke, not
      // that the test was too slow to catch it.
      EXPECT_EQ(holder->Finish().status, 0);
    }
    // The child is built in place. A copied Child would share the pid, and the destructor of one
    // would kill the process that the other still stands for.
    holder.emplace(kBackendTool, std::vector<std::string>{"-db", Db(), "-backup-dir", B()},
                   dir_.File("holder.out"), dir_.File("holder.err"));
    const auto until = std::chrono::steady_clock::now() + 120s;
    // StopAndWait gives false when the run has ended. The inner loop then stops and the outer one
    // starts the next run, up to three in all.
    while (std::chrono::steady_clock::now() < until && StopAndWait(holder->pid())) {
      if (LeaseHeld(Db())) {
        stopped_holding = true;
        break;
      }
      ::kill(holder->pid(), SIGCONT);
      // Lets the run go on for about a millisecond between two looks, so it moves through its work
      // in small steps.
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_TRUE(stopped_holding) << "the other run was never caught holding its lease";
  // The holder stands still and cannot release the lease, so this run has to reach the end of its
  // own patience. It uses another backup folder, which shows that the lease belongs to the store
  // and not to the folder.
  Outcome o = Backend({"-db", Db(), "-backup-dir", dir_.File("B2")});
  ::kill(holder->pid(), SIGCONT);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.FirstErrLine(), "DB_MIGRATION_LOCK_FAILED: storage=pos-backend version=0") << o.err;
  EXPECT_EQ(SnapshotFiles(dir_.File("B2")), 0u);
  // Being stopped for a while must not spoil the first run: once continued, it finishes its
  // snapshot normally.
  Outcome held = holder->Finish();
  EXPECT_EQ(held.status, 0) << held.err;
  // The refused command now succeeds, so neither the wait nor the refusal left anything behind
  // that blocks the store.
  EXPECT_EQ(Backend({"-db", Db(), "-backup-dir", dir_.File("B2")}).status, 0);
}

TEST_F(ToolTest, VacuumIntoWritesAPrivateCopyAndRefusesAnExistingTarget) {
  const std::string target = dir_.File("copy.db");
  ::umask(0022);
  Outcome o = Backend({"-db", Db(), "-vacuum-into", target, "-force"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, R"({"storage_id":"pos-backend","statements":["vacuum-into"]})" "\n");
  // The tool inherits the umask of 0022 set above, under which SQLite's usual file mode would come
  // out as 0644. Reading 0600 shows that the tool restricts the file itself.
  EXPECT_EQ(Mode(target), 0600u);
  EXPECT_EQ(Scalar(target, "PRAGMA quick_check"), "ok");
  EXPECT_EQ(Scalar(target, "SELECT count(*) FROM goose_db_version"), Scalar(Db(), "SELECT count(*) FROM goose_db_version"));

  const std::string before = FileSHA(target);
  Outcome again = Backend({"-db", Db(), "-vacuum-into", target, "-force"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.FirstErrLine().starts_with("sqlite maintenance: не удалось выполнить vacuum into: ")) << again.err;
  // The refusal has to leave the existing file alone byte for byte, not merely report an error.
  EXPECT_EQ(FileSHA(target), before);

  // Neither a link as the target nor a target in a linked folder.
  const std::string elsewhere = dir_.File("elsewhere.db");
  // The link points to a file that does not exist. A check that follows links would find nothing
  // there, and the copy would then be written through the link.
  fs::create_symlink(elsewhere, dir_.File("dangling.db"));
  EXPECT_EQ(Backend({"-db", Db(), "-vacuum-into", dir_.File("dangling.db"), "-force"}).status, 1);
  EXPECT_FALSE(fs::exists(elsewhere));
  fs::create_directories(dir_.File("real"));
  fs::create_directory_symlink(dir_.File("real"), dir_.File("linked"));
  // The folder behind the link is real and the name in it is free, so the linked parent is the
  // only ground for refusal.
  EXPECT_EQ(Backend({"-db", Db(), "-vacuum-into", dir_.File("linked/copy.db"), "-force"}).status, 1);
  EXPECT_TRUE(fs::is_empty(dir_.File("real")));
}

// A store of the adapter as an older release left it: its schema with the history in
// schema_migrations as "001_init.sql" under the given checksum.
void LegacyPrintersStore(const std::string& path, const std::string& checksum) {
  // The schema comes from the catalogue's own first step, so the old store has just the tables
  // that the checksum speaks for.
  auto file = adapter::migrations::Tree().Read("sqlite/00001_init.sql");
  ASSERT_TRUE(file);
  // The leading semicolon closes the script's last statement in case it has none; a spare one is
  // harmless to SQLite. The same checksum goes into both history tables, and the device row is the
  // data that adoption has to preserve.
  ASSERT_NO_FATAL_FAILURE(Exec(path, std::string(*file) +
                                         ";CREATE TABLE schema_migrations(version TEXT PRIMARY KEY, checksum_sha256 TEXT NOT "
                                         "NULL, status TEXT NOT NULL, applied_at TEXT);"
                                         "CREATE TABLE db_runtime_versions(module_name TEXT PRIMARY KEY, module_version TEXT "
                                         "NOT NULL DEFAULT '', schema_version TEXT NOT NULL DEFAULT '', checksum_sha256 TEXT NOT "
                                         "NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'applied', applied_at TEXT NOT NULL "
                                         "DEFAULT CURRENT_TIMESTAMP, updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
                                         "INSERT INTO schema_migrations VALUES('001_init.sql','" + checksum +
                                         "','applied','2024-01-01 10:00:00');"
                                         "INSERT INTO db_runtime_versions VALUES('windows-printers','0.3.0','001_init.sql','" +
                                         checksum + "','applied','2024-01-01 10:00:00','2024-01-01 10:00:00');"
                                         "INSERT INTO discovered_devices(binding_ref, transport, queue_state, seen_at) "
                                         "VALUES('usb:1', 'usb', 'queue_ready', '2024-01-01T10:00:00Z');"));
}

// Two stores with a known checksum must be adopted, and a third that differs only in its checksum
// must be refused without a byte changing.
TEST_F(ToolTest, AdapterToolAdoptsTheKnownLegacyLineagesOnly) {
  auto file = adapter::migrations::Tree().Read("sqlite/00001_init.sql");
  ASSERT_TRUE(file);
  std::string crlf;
  for (char c : *file) {
    // Puts a carriage return before each line feed, so "a\nb" becomes "a\r\nb". This is right only
    // while the script itself uses bare line feeds.
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  // Ties the fixed checksum in the store code to the script as it is now. An edit to the first
  // migration fails here, before the adoption cases give less clear errors.
  ASSERT_EQ(cryptotext::SHA256Hex(crlf), adapter::store::kCRLFLineageChecksum);
  struct Case {
    std::string name;
    std::string checksum;
    bool adopted;
  };
  // The third checksum is that of the script with one more line feed. The tables are the same as
  // in the first case, so only the recorded checksum can cause the refusal.
  const std::vector<Case> cases = {
      {"LF lineage", cryptotext::SHA256Hex(*file), true},
      {"CRLF lineage", std::string(adapter::store::kCRLFLineageChecksum), true},
      {"another checksum", cryptotext::SHA256Hex(std::string(*file) + "\n"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string store = dir_.File(c.name + ".db");
    const std::string backups = dir_.File(c.name + "-backups");
    ASSERT_NO_FATAL_FAILURE(LegacyPrintersStore(store, c.checksum));
    const std::string before = FileSHA(store);
    if (c.adopted) {
      // Inspection comes before the adoption and shows what the technician would see: the old
      // engine's name and a plan that calls for adoption.
      Json inspected = Json::parse(Adapter({"-db", store}).out);
      EXPECT_EQ(inspected["state"]["plan"]["Adoption"], true);
      EXPECT_EQ(inspected["state"]["migration_engine"], "legacy-checksum-chain-v1");
      EXPECT_EQ(inspected["state"]["marker_format"], "schema-migrations-checksum-chain-v1");
    }
    Outcome o = Adapter({"-db", store, "-adopt-known-legacy", "-backup-dir", backups});
    if (!c.adopted) {
      EXPECT_EQ(o.status, 1);
      EXPECT_TRUE(o.FirstErrLine().starts_with("DB_MIGRATION_CHECKSUM_MISMATCH: storage=windows-printers")) << o.err;
      EXPECT_EQ(o.out, "");
      // The checksum must be judged before anything is written, so the store's file still has its
      // old digest.
      EXPECT_EQ(FileSHA(store), before);
      continue;
    }
    ASSERT_EQ(o.status, 0) << o.err;
    Json state = Json::parse(o.out);
    EXPECT_EQ(state["migration_engine"], "goose-provider-v1");
    EXPECT_TRUE(state["plan"]["Pending"].is_null());
    // Adopted at version 1, then brought to the catalogue's last version (the begun sends' table).
    EXPECT_EQ(state["applied"].size(), 2u) << state.dump();
    // Adoption takes a snapshot first, and exactly one, although two versions end up applied.
    EXPECT_EQ(SnapshotFiles(backups), 1u);
    EXPECT_EQ(Scalar(store, "SELECT binding_ref FROM discovered_devices"), "usb:1");
    EXPECT_EQ(Scalar(store, "SELECT name FROM sqlite_master WHERE name = 'print_send_begun'"), "print_send_begun");
    // Once more on the adopted store: nothing the inspection shows changes.
    Outcome again = Adapter({"-db", store, "-adopt-known-legacy", "-backup-dir", backups});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, o.out);
  }
}

// Works on a separate database in the legacy folder, so the copies made by ToolTest::SetUp stay
// out of the way. A test calls Build first, then passes the digests it returns to Transition.
class LegacyToolTest : public ToolTest {
 protected:
  std::string Legacy() const { return dir_.File("legacy/pos-edge.db"); }
  legacy023::testing::LegacyDatabase Build() {
    fs::create_directories(dir_.File("legacy"));
    auto built = legacy023::testing::BuildLegacyDatabase(Legacy());
    EXPECT_TRUE(built) << (built ? "" : built.error().message());
    // Remembered right after the build, so that ExpectUndoneThenDigestsRetaken can compare the
    // schema after a kill with the untouched one.
    legacy_schema_ = SchemaText(Legacy());
    // A failed build has already marked the test as failed. The empty record only lets the
    // function return a value.
    return built ? *built : legacy023::testing::LegacyDatabase{};
  }
  static std::string SchemaText(const std::string& path) {
    // Puts the schema into one text that can be compared. The coalesce is needed because automatic
    // indexes have no SQL: joining text to NULL gives NULL, and group_concat would silently leave
    // such a row out. The inner ordering makes the text repeatable.
    return Scalar(path, "SELECT group_concat(type || ':' || name || ':' || coalesce(sql, ''), char(10)) "
                        "FROM (SELECT * FROM sqlite_schema ORDER BY type, name)");
  }
  // A transition that never committed leaves the store reading exactly as before. Its WAL
  // may still carry the frames of the unfinished transaction (spilled pages, or a commit
  // cut short); those bytes no longer match the digests, so the same command refuses
  // without writing, and the technician takes the digests again.
  void ExpectUndoneThenDigestsRetaken(legacy023::testing::LegacyDatabase& db) {
    EXPECT_EQ(FileSHA(Legacy()), db.db_sha256);
    EXPECT_EQ(SchemaText(Legacy()), legacy_schema_);
    EXPECT_EQ(Scalar(Legacy(), "SELECT count(*) FROM schema_migrations"), "23");
    auto now = legacy023::testing::Digests(Legacy());
    ASSERT_TRUE(now) << now.error().message();
    // With the WAL unchanged the old digests still hold, so the caller can repeat its command as
    // it is and no refusal is to be expected.
    if (now->wal_sha256 == db.wal_sha256) return;
    Outcome refused = Backend(Transition(db));
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.FirstErrLine().starts_with("DEV_DATABASE_INCOMPATIBLE: storage=pos-backend")) << refused.err;
    // The refused run must not have touched the WAL either, or the digests taken just before it
    // would already be out of date.
    EXPECT_EQ(legacy023::testing::Digests(Legacy())->wal_sha256, now->wal_sha256);
    // Hands the new digests back through the reference, so the caller's next Transition uses
    // values that match the files.
    db = *now;
  }
  std::string legacy_schema_;
  // Builds the full command from one set of digests. After any change to the database or its WAL,
  // the digests must be taken again before this is called.
  std::vector<std::string> Transition(const legacy023::testing::LegacyDatabase& db) const {
    return {"-db", Legacy(), "-adopt-orin-legacy-023", "-backup-dir", B(), "-expected-source-sha256", db.db_sha256,
            "-expected-wal-sha256", db.wal_sha256};
  }
};

TEST_F(LegacyToolTest, TransitionsOnceTheBackEndStartsOnItAndARepeatChangesNothing) {
  legacy023::testing::LegacyDatabase db = Build();
  Outcome first = Backend(Transition(db));
  ASSERT_EQ(first.status, 0) << first.err;
  Json record = Json::parse(first.out);
  EXPECT_EQ(record["already_applied"], false);
  EXPECT_EQ(record["state"]["migration_engine"], "goose-provider-v1");
  // The snapshot shows version 23, the end of the old history, which proves that it was taken
  // before the transition and can serve as the way back.
  EXPECT_EQ(record["snapshot"]["state"]["plan"]["CurrentVersion"], 23);
  EXPECT_EQ(Mode(record["snapshot"]["path"]), 0600u);

  // The real back-end starts on the transitioned database and stops again.
  const std::string config = dir_.File("legacy-config.json");
  norva::testing::WriteFile(config, R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_SQLITE_PATH": ")" + Legacy() +
                                        R"(", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false})");
  {
    Child backend(kBackend, {}, dir_.File("backend.out"), dir_.File("backend.err"), {"POS_CONFIG_PATH=" + config});
    const std::string log = dir_.File("legacy/logs/pos-edge.log");
    bool up = Eventually([&] {
      return fs::exists(log) && norva::testing::ReadFile(log).find("Norva.Edge.Backend listening") != std::string::npos;
    });
    ::kill(backend.pid(), SIGTERM);
    // The process is reaped before the startup result is checked, so the message has all its
    // output and nothing else has the database open during the queries below.
    Outcome stopped = backend.Finish();
    ASSERT_TRUE(up) << stopped.err << (fs::exists(log) ? norva::testing::ReadFile(log) : "");
    EXPECT_EQ(stopped.status, 0) << stopped.err;
  }
  EXPECT_EQ(Scalar(Legacy(), "SELECT name FROM restaurants WHERE id='rest-1'"), "Main");
  // The inner select fixes the order by id, since group_concat promises none by itself.
  EXPECT_EQ(Scalar(Legacy(), "SELECT group_concat(name) FROM (SELECT name FROM restaurant_sections ORDER BY id)"), "Hall,Терраса");
  EXPECT_EQ(Scalar(Legacy(), "SELECT count(*) FROM tables"), "2");
  EXPECT_EQ(Scalar(Legacy(), "SELECT count(*) FROM restaurant_sections WHERE floor_plan_id IS NULL"), "2");
  EXPECT_EQ(Scalar(Legacy(), "SELECT status FROM orders WHERE id='ord-1'"), "closed");
  // The old history table has to be gone, leaving the new engine's record as the only one.
  EXPECT_EQ(Scalar(Legacy(), "SELECT count(*) FROM sqlite_schema WHERE name='schema_migrations'"), "0");

  // Taken after the back-end has stopped, because its own start may write to the database and
  // would otherwise be blamed on the repeat.
  const std::string before = FileSHA(Legacy());
  // The command still carries the digests from before the transition. The tool has to recognise
  // its finished work instead of refusing over them.
  Outcome second = Backend(Transition(db));
  ASSERT_EQ(second.status, 0) << second.err;
  Json repeat = Json::parse(second.out);
  EXPECT_EQ(repeat["already_applied"], true);
  // The repeat reports the snapshot of the first run and makes no new one, which the file count
  // below confirms.
  EXPECT_EQ(repeat["snapshot"], record["snapshot"]);
  EXPECT_EQ(FileSHA(Legacy()), before);
  EXPECT_EQ(SnapshotFiles(B()), 1u);
}

TEST_F(LegacyToolTest, KillDuringTheTransitionLeavesItWholeOrUndoneAndTheNextRunCompletes) {
  {
    SCOPED_TRACE("torn WAL tail");
    legacy023::testing::LegacyDatabase db = Build();
    {
      std::ofstream wal(Legacy() + "-wal", std::ios::app | std::ios::binary);
      // 4,096 + 24 bytes is the size of one WAL frame for a 4,096-byte page. The filler is no
      // valid frame, so SQLite ignores it when reading, yet the file's digest changes. The inner
      // block closes the stream, so the bytes are on file before the digests are taken.
      wal << std::string(4096 + 24, '\xab');
    }
    ASSERT_NO_FATAL_FAILURE(ExpectUndoneThenDigestsRetaken(db));
    Outcome again = Backend(Transition(db));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(Json::parse(again.out)["already_applied"], false);
  }
  // The delays spread the kill over the work that follows the snapshot. None is tied to a certain
  // step, so the checks below accept either outcome.
  for (std::chrono::milliseconds after_snapshot : {0ms, 150ms, 400ms}) {
    SCOPED_TRACE(after_snapshot.count());
    fs::remove_all(dir_.File("legacy"));
    fs::remove_all(B());
    legacy023::testing::LegacyDatabase db = Build();
    {
      Child tool(kBackendTool, Transition(db), dir_.File("kill.out"), dir_.File("kill.err"));
      // A finished snapshot is the signal to go on, because the way back must exist before the
      // database is changed. Killing earlier would only test the copy.
      ASSERT_TRUE(Eventually([&] { return SnapshotFiles(B()) > 0; })) << norva::testing::ReadFile(dir_.File("kill.err"));
      std::this_thread::sleep_for(after_snapshot);
      ::kill(tool.pid(), SIGKILL);
      // Waits until the process is really gone, so its file locks are released before the database
      // is opened here.
      tool.Wait();
    }
    // The new history table is visible only if the transition was committed, so this one value
    // tells whole from undone.
    const bool transitioned = Scalar(Legacy(), "SELECT count(*) FROM sqlite_schema WHERE name='goose_db_version'") == "1";
    if (!transitioned) {
      ASSERT_NO_FATAL_FAILURE(ExpectUndoneThenDigestsRetaken(db));
    }
    Outcome again = Backend(Transition(db));
    ASSERT_EQ(again.status, 0) << again.err;
    // After a committed transition the repeat must say that it was already applied, even with the
    // old digests. After an undone one it must do the work now.
    EXPECT_EQ(Json::parse(again.out)["already_applied"], transitioned);
  }
}

// Killed while it copies, a run leaves nothing under a snapshot's name: only its private pending
// copy, which the next run's rotation removes.
TEST_F(ToolTest, KillDuringASnapshotLeavesNoSnapshotAndTheNextRunCompletes) {
  ASSERT_NO_FATAL_FAILURE(Ballast());
  ::umask(0022);
  const std::string before = FileSHA(Db());
  {
    Child tool(kBackendTool, {"-db", Db(), "-backup-dir", B()}, dir_.File("kill.out"), dir_.File("kill.err"));
    // Waits for any file and not for a finished name, so that the kill lands while the copy is
    // still being written.
    ASSERT_TRUE(Eventually([&] { return AnyFile(B()); }));
    ::kill(tool.pid(), SIGKILL);
    tool.Wait();
  }
  // The source must be unchanged byte for byte, since a snapshot only reads it.
  EXPECT_EQ(FileSHA(Db()), before);
  EXPECT_EQ(SnapshotFiles(B()), 0u) << ::testing::PrintToString(Names(B()));
  const std::vector<std::string> left = Names(B());
  // An empty folder would let the loop below pass without checking anything.
  ASSERT_FALSE(left.empty());
  for (const std::string& name : left) {
    EXPECT_TRUE(name.starts_with("migration-pos-backend-")) << name;
    // Searched for and not matched at the end, because a side file such as a journal adds its own
    // suffix after ".db.tmp".
    EXPECT_NE(name.find(".db.tmp"), std::string::npos) << name;
    // The umask of 0022 set above would leave others able to read, so 0600 shows that even an
    // unfinished copy is private.
    EXPECT_EQ(Mode(B() + "/" + name), 0600u) << name;
  }

  Outcome again = Backend({"-db", Db(), "-backup-dir", B()});
  ASSERT_EQ(again.status, 0) << again.err;
  Json j = Json::parse(again.out);
  // The list must hold exactly the new snapshot, which also proves that the abandoned copy and its
  // side files were cleared away.
  EXPECT_EQ(Names(B()), std::vector<std::string>{fs::path(std::string(j["path"])).filename().string()});
  EXPECT_EQ(Scalar(j["path"], "PRAGMA quick_check"), "ok");
}

// Only verified snapshots count among the newest five: files under a snapshot's name that hold no
// snapshot (empty, or not a database, with a journal beside them) never push a verified one out,
// and a snapshot that rotation deletes goes with its side files. Abandoned pending copies of the
// store go too; other stores' files stay.
TEST_F(ToolTest, RotationCountsOnlyVerifiedSnapshotsAndTakesTheirSideFiles) {
  ::umask(0022);
  // Paths in the order they were made, so the front is the first that rotation should delete.
  std::vector<std::string> made;
  for (int i = 0; i < 5; ++i) {
    Outcome o = Backend({"-db", Db(), "-backup-dir", B()});
    ASSERT_EQ(o.status, 0) << o.err;
    made.push_back(Json::parse(o.out)["path"].get<std::string>());
    std::this_thread::sleep_for(10ms);  // distinct modification times
  }
  const std::string oldest = made.front();
  const std::string name = fs::path(oldest).filename().string();
  // Cuts the last 26 characters and ".db", 29 in all, and keeps the part that names the store.
  // Names built on it therefore look like this store's own snapshots.
  const std::string prefix = B() + "/" + name.substr(0, name.size() - 26 - 3);
  const std::string empty = prefix + std::string(26, 'Z') + ".db";
  const std::string garbage = prefix + std::string(26, 'Y') + ".db";
  const std::string abandoned = prefix + std::string(26, 'X') + ".db.tmp";
  // Has the same form but names another storage, so this store's rotation must pass it over, empty
  // as it is.
  const std::string other_store = B() + "/migration-edge-guests-0123456789abcdef-" + std::string(26, 'W') + ".db";
  // These files are newer than the five snapshots, so a rotation that counted them among the
  // newest would throw out verified ones.
  norva::testing::WriteFile(empty, "");
  norva::testing::WriteFile(empty + "-journal", "");
  norva::testing::WriteFile(garbage, "not a database");
  norva::testing::WriteFile(garbage + "-journal", std::string(512, 'j'));
  norva::testing::WriteFile(abandoned, std::string(4096, '\0'));
  norva::testing::WriteFile(abandoned + "-journal", std::string(512, 'j'));
  norva::testing::WriteFile(other_store, "");
  // Side files of a finished snapshot: an empty journal, a WAL and its index.
  norva::testing::WriteFile(oldest + "-journal", "");
  for (const char* suffix : {"-wal", "-shm"}) norva::testing::WriteFile(oldest + suffix, "x");

  // The sixth snapshot pushes out the first, and only that one, despite the two newer files with
  // snapshot names.
  Outcome o = Backend({"-db", Db(), "-backup-dir", B()});
  ASSERT_EQ(o.status, 0) << o.err;
  made.push_back(Json::parse(o.out)["path"].get<std::string>());

  std::vector<std::string> want;
  for (std::size_t i = 1; i < made.size(); ++i) want.push_back(fs::path(made[i]).filename().string());
  // With the five newest snapshots this makes ten expected names. The abandoned copy, its journal,
  // the oldest snapshot and its three side files are missing on purpose, because they must be
  // gone.
  for (const std::string& stray : {empty, empty + "-journal", garbage, garbage + "-journal", other_store}) {
    want.push_back(fs::path(stray).filename().string());
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(B()), want);
  for (std::size_t i = 1; i < made.size(); ++i) {
    EXPECT_EQ(Mode(made[i]), 0600u) << made[i];
    // The right names alone would not show that rotation left the contents whole, so each
    // remaining snapshot is opened and checked.
    EXPECT_EQ(Scalar(made[i], "PRAGMA quick_check"), "ok") << made[i];
  }
}

}  // namespace norva::backenddbtool::dbtool_test
