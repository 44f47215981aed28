// The program itself started with a one-shot flag followed by another argument: such a flag is a mode
// only when it is the only argument, so the program runs as the service, migrates its database and
// answers on its port, and stops cleanly on SIGTERM.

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

extern char** environ;

namespace norva::edgeruntime::e2e_test {

namespace {

using namespace std::chrono_literals;

class ProgramModesEndToEndTest : public BackendTest {
 protected:
  std::string LogPath() const { return (dir_.path() / "data" / "logs" / "pos-edge.log").string(); }
};

TEST_F(ProgramModesEndToEndTest, AFlagWithAnotherArgumentStartsTheService) {
  const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "norva-edge-backend";
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "norva-edge-backend is not built";
  testing::WriteFile(ConfigPath(), R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false, )"
                                   R"("POS_SQLITE_PATH": ")" + DbPath() + "\"}");
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("POS_")) env_text.emplace_back(*e);
  }
  env_text.push_back("POS_CONFIG_PATH=" + ConfigPath());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  for (const char* flag : {"--release-info", "--migration-info", "--verify-update-release"}) {
    SCOPED_TRACE(flag);
    std::filesystem::remove(LogPath());
    const std::string out = (dir_.path() / "stdout.txt").string();
    const std::string err = (dir_.path() / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = bin.string();
    std::string mode = flag;
    std::string extra = "x";
    char* argv[] = {program.data(), mode.data(), extra.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The bound address, from the "listening" record of the log file.
    port_ = 0;
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      std::this_thread::sleep_for(10ms);
      if (!std::filesystem::exists(LogPath())) continue;
      const std::string log = testing::ReadFile(LogPath());
      const std::string marker = "msg=\"Norva.Edge.Backend listening\" addr=127.0.0.1:";
      if (auto at = log.find(marker); at != std::string::npos) port_ = std::atoi(log.c_str() + at + marker.size());
    }
    if (port_ == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ASSERT_NE(port_, 0) << testing::ReadFile(err);
    auto health = Client().Get("/health");
    const bool answered = health && health->status == 200;

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(answered) << (health ? health->body : "no answer");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << testing::ReadFile(err);
    // Nothing of the one-shot mode: standard output holds the service's log records only.
    std::istringstream lines(testing::ReadFile(out));
    int records = 0;
    for (std::string line; std::getline(lines, line); ++records) {
      const auto record = nlohmann::json::parse(line, nullptr, false);
      EXPECT_TRUE(record.is_object() && record.contains("level") && record.contains("msg")) << line;
    }
    EXPECT_GT(records, 0);
    EXPECT_EQ(testing::ReadFile(err).find("Norva.Edge.Backend stopped"), std::string::npos) << testing::ReadFile(err);
    EXPECT_TRUE(std::filesystem::exists(DbPath()));
  }
}

}  // namespace

}  // namespace norva::edgeruntime::e2e_test
