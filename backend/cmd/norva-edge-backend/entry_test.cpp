#include "backend/cmd/norva-edge-backend/entry.h"

#include <gtest/gtest.h>

#include "common/platform/releasecompat/releasecompat.h"

namespace norva::backendcmd::entry_test {

// Records which mode ran and with what.
struct Recorder {
  std::string ran;
  Modes modes() {
    Modes m;
    m.service = [this] { return Note("service"); };
    m.release_info = [this] { return Note("release-info"); };
    m.migration_info = [this] { return Note("migration-info"); };
    m.verify_update_release = [this] { return Note("verify-update-release"); };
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
      EXPECT_EQ(r.ran, c.ran);
    }
  }
}

TEST(CommandLine, ReleaseInfoOfABuildWithoutIdentityFails) {
  const releasecompat::Build build = releasecompat::RecordedBuild();
  if (!(build.ReleaseID.empty() && build.ProductVersion.empty()) && !build.Modified) {
    GTEST_SKIP() << "this build carries a release identity; the update modes' test reads a release build's";
  }
  Status s = run({"--release-info"}, ProgramModes());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "release identity is invalid");
}

}  // namespace norva::backendcmd::entry_test
