// The program itself started with a command line that names none of its modes ("--help", a one-shot
// flag followed by another argument, an unknown option): it prints its usage and exits with status 2,
// and no service starts (no database, no log, no adapter).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_backend_fixture.h"

// Starts the built backend binary as a child process once per command line and judges it by what
// it leaves behind. The environment and a config file are prepared once, before the loop. Each
// pass then goes through a spawn with both output streams sent to files, a bounded wait, and
// checks of exit status, usage text, database and log. The config points the database into the
// test's own directory, so a service that did start would leave its trace where the checks look.
extern char** environ;

namespace norva::edgeruntime::e2e_test {

namespace {

using namespace std::chrono_literals;

class ProgramModesEndToEndTest : public BackendTest {
 protected:
  std::string LogPath() const { return (dir_.path() / "data" / "logs" / "pos-edge.log").string(); }
};

TEST_F(ProgramModesEndToEndTest, ACommandLineThatNamesNoModePrintsTheUsageAndStartsNothing) {
  // The program is looked for beside the running test executable, so the working directory does
  // not matter.
  const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "norva-edge-backend";
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "norva-edge-backend is not built";
  testing::WriteFile(ConfigPath(), R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false, )"
                                   R"("POS_SQLITE_PATH": ")" + DbPath() + "\"}");
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // Inherited POS_ settings are dropped, so the config file written above is the one source of
    // configuration.
    if (!std::string_view(*e).starts_with("POS_")) env_text.emplace_back(*e);
  }
  env_text.push_back("POS_CONFIG_PATH=" + ConfigPath());
  std::vector<char*> envp;
  // envp points into the strings of env_text, which must not grow after this loop.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::vector<std::vector<std::string>> lines = {
      {"--help"}, {"-h"}, {"--release-info", "x"}, {"--migration-info", "x"}, {"--verify-update-release", "x"},
      {"--bogus"}};
  for (const std::vector<std::string>& line : lines) {
    SCOPED_TRACE(line.front() + (line.size() > 1 ? " " + line[1] : ""));
    const std::string out = (dir_.path() / "stdout.txt").string();
    const std::string err = (dir_.path() / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC matters because the same two files serve each pass.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = bin.string();
    std::vector<std::string> words = line;
    std::vector<char*> argv = {program.data()};
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // It ends by itself at once; a service that started would still be running.
    int status = 0;
    pid_t done = 0;
    // At most 1000 waits of 10 ms, about ten seconds. waitpid gives 0 while the child runs; an
    // error gives -1, which also ends the loop and fails the comparison with pid.
    for (int i = 0; i < 1000 && done == 0; ++i) {
      done = ::waitpid(pid, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(10ms);
    }
    // Killed and reaped before the assertion, which would leave the test with the child still
    // running.
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ASSERT_EQ(done, pid) << "the program kept running: " << testing::ReadFile(err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_TRUE(testing::ReadFile(err).starts_with("usage: norva-edge-backend")) << testing::ReadFile(err);
    EXPECT_EQ(testing::ReadFile(out), "");
    EXPECT_FALSE(std::filesystem::exists(DbPath())) << "no service start: no database";
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
  }
}

}  // namespace

}  // namespace norva::edgeruntime::e2e_test
