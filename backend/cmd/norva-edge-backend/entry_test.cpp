/*
 * Tests the dispatch of command lines with recording callbacks, the failure of the real
 * release-info mode in a build without identity, and the ending of a process whose threads are
 * still running. The first two call run inside the test process. The last starts this same test
 * binary again and again, and an environment variable tells its body whether it is the parent that
 * collects exit statuses or a child that ends itself.
 */
#include "backend/cmd/norva-edge-backend/entry.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/base/process_end.h"
#include "common/platform/releasecompat/releasecompat.h"

// Declared at global scope so that it names the C library's variable; inside the namespace it
// would be a different one.
extern char** environ;

namespace norva::backendcmd::entry_test {

// Records which mode ran and with what.
struct Recorder {
  // Stays empty until a callback runs, which is how a refused case shows that nothing was started.
  std::string ran;
  // The callbacks capture this, so the recorder must outlive the Modes it returns.
  Modes modes() {
    Modes m;
    m.service = [this] { return Note("service"); };
    m.release_info = [this] { return Note("release-info"); };
    m.migration_info = [this] { return Note("migration-info"); };
    m.verify_update_release = [this] { return Note("verify-update-release"); };
    // Both ids go into the text in order, so swapped ids would show as "verify|node|dep".
    m.verify_update_command = [this](const std::string& d, const std::string& n) { return Note("verify|" + d + "|" + n); };
    m.verify_update_command_recovery = [this](const std::string& d, const std::string& n) {
      return Note("recovery|" + d + "|" + n);
    };
    m.remote_update_control = [this](const std::string& d, const std::string& n) { return Note("remote|" + d + "|" + n); };
    return m;
  }
  Status Note(std::string what) {
    ran = std::move(what);
    return Ok();
  }
};

TEST(CommandLine, DispatchTable) {
  struct Case {
    std::vector<std::string> args;
    std::string ran;  // empty: EDGE_UPDATE_COMMAND_INVALID; "usage": the usage refusal, nothing run
  } cases[] = {
      {{}, "service"},
      {{"--release-info"}, "release-info"},
      // Anything else names no mode: the usage, and never the service.
      {{"--release-info", "extra"}, "usage"},
      {{"--RELEASE-INFO"}, "usage"},
      {{"--help"}, "usage"},
      {{"-h"}, "usage"},
      {{""}, "usage"},
      {{"serve"}, "usage"},
      {{"--migration-info"}, "migration-info"},
      {{"--verify-update-release"}, "verify-update-release"},
      {{"--verify-update-command", "dep", "node"}, "verify|dep|node"},
      {{"--verify-update-command", "dep"}, ""},
      {{"--verify-update-command", "a", "b", "c"}, ""},
      {{"--verify-update-command-recovery", "dep", "node"}, "recovery|dep|node"},
      {{"--verify-update-command-recovery"}, ""},
      {{"--remote-update-control", " dep ", " node "}, "remote| dep | node "},
      {{"--remote-update-control", "dep"}, ""},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case, so an earlier mode can't pass for this one.
    Recorder r;
    Status s = run(c.args, r.modes());
    if (c.ran == "usage") {
      ASSERT_FALSE(s.has_value());
      EXPECT_TRUE(Is(s.error(), kErrUsage));
      EXPECT_TRUE(r.ran.empty()) << r.ran;
    } else if (c.ran.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), "EDGE_UPDATE_COMMAND_INVALID");
      EXPECT_TRUE(r.ran.empty());
    } else {
      EXPECT_TRUE(s.has_value());
      // The ids " dep " and " node " must come back with their spaces, so this also holds run to
      // passing ids untrimmed.
      EXPECT_EQ(r.ran, c.ran);
    }
  }
}

TEST(CommandLine, ReleaseInfoOfABuildWithoutIdentityFails) {
  const releasecompat::Build build = releasecompat::RecordedBuild();
  // Only an unmodified build with a release id or product version is skipped; a modified build is
  // expected to fail even when it has them.
  if (!(build.ReleaseID.empty() && build.ProductVersion.empty()) && !build.Modified) {
    GTEST_SKIP() << "this build carries a release identity; the update modes' test reads a release build's";
  }
  Status s = run({"--release-info"}, ProgramModes());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "release identity is invalid");
}

// Set in the child processes of the test below.
constexpr char kEndingChildEnv[] = "NORVA_END_PROCESS_CHILD";

// A process whose threads used OpenSSL (random bytes, a digest, a key derivation, as a login does) and
// are still ending when it ends, as the server's and the workers' threads may be after a stop: every
// one exits with its status. Ended through exit() instead, about one in fifty of these crashes in
// OpenSSL's exit-time clean-up, so three hundred of them find the fault nearly always.
TEST(EndProcess, ThreadsThatUsedOpenSSLMayStillBeEnding) {
  // The child must end inside this branch. If it went on, it would start children of its own.
  if (std::getenv(kEndingChildEnv) != nullptr) {
    constexpr int kThreads = 16;
    // The detached threads hold references to these two locals, so this scope must not be left
    // while they run.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (int i = 0; i < kThreads; ++i) {
      std::thread([&] {
        unsigned char salt[16];
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        unsigned char key[32];
        (void)RAND_bytes(salt, sizeof salt);
        (void)EVP_Digest(salt, sizeof salt, digest, &length, EVP_sha256(), nullptr);
        (void)PKCS5_PBKDF2_HMAC("4821", 4, salt, sizeof salt, 10, EVP_sha256(), sizeof key, key);
        // Counted after the OpenSSL calls, so all 16 threads have used the library before the
        // process begins to end.
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
      }).detach();
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    // Releases the threads right before EndProcess, so that their ending overlaps with that of the
    // process.
    go = true;
    // A gtest run normally ends with 0 or 1, so 3 shows that the child got this far.
    EndProcess(3);
  }
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=EndProcess.ThreadsThatUsedOpenSSLMayStillBeEnding";
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kEndingChildEnv) + "=1");
  // These pointers lead into env_text, so it must be complete first: growing it later could move
  // the strings.
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program_arg = program;
  char* argv[] = {program_arg.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Discards the children's standard output, which would otherwise put 300 test reports into this
  // one; their standard error is kept.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  constexpr int kProcesses = 300;
  std::vector<std::string> failures;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    int status = 0;
    // Each child is reaped before the next starts, so only one runs at a time.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status means something only after a normal exit, so a child killed by signal 11 is
    // noted as "signal 11".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 3) {
      failures.push_back(WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                             : "status " + std::to_string(WEXITSTATUS(status)));
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  // front() needs a non-empty vector; the streamed text is evaluated only when the expectation
  // fails, and then there is at least one entry.
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kProcesses << " ended otherwise, the first by "
                                << failures.front();
}

}  // namespace norva::backendcmd::entry_test
