/*
 * Tests the update modes mostly from outside: a signer program makes a frame, the back-end program
 * gets it on standard input, and the exit status and both outputs are compared. Each run goes
 * through Program, and refusals are checked by ExpectStopped. The fixture skips its tests when the
 * programs are not built, and tests that need signed input also skip without the test trust. One
 * test calls the functions directly, because it needs a payload it can edit before signing.
 */
#include "backend/edgeruntime/update_modes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/platform/json/codec.h"
#include "testing/refusal.h"
#include "testing/temp_dir.h"
#include "common/platform/releasecompat/releasecompat.h"
#include "testing/updatesign/build_trust.h"
#include "testing/updatesign/updatesign.h"

namespace norva::edgeruntime::update_modes_test {

using namespace std::chrono_literals;
using json::OrderedJson;

constexpr char kDeployment[] = "01890a5d-ac96-7a4b-8cce-b30200000d01";
constexpr char kNode[] = "01890a5d-ac96-7a4b-8cce-b30200000e01";

// Finds a program beside the running test binary through the Linux link /proc/self/exe, so the
// working folder does not matter.
std::filesystem::path Bin(const char* name) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

struct ProgramRun {
  // Stays -1 when the shell did not exit normally, which no test takes for a result.
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program of the build with the arguments and the input, in a fresh folder.
ProgramRun Program(const char* program, const std::vector<std::string>& args, const std::string& input) {
  norva::testing::TempDir dir;
  // The temporary stream is closed at the end of this statement, so the input is complete on disk
  // before the shell opens it.
  std::ofstream(dir.File("in"), std::ios::binary) << input;
  std::string command = Bin(program).string();
  // Single quotes keep the shell from reading anything in an argument, so an argument must not
  // contain one itself.
  for (const std::string& a : args) command += " '" + a + "'";
  command += " < " + dir.File("in") + " > " + dir.File("out") + " 2> " + dir.File("err");
  // The service must not start: a mode that fell through to it would wait; the time limit ends it.
  command = "cd " + dir.path().string() + " && timeout 20 " + command;
  ProgramRun r;
  const int raw = std::system(command.c_str());
  // system returns a wait status, not the exit code. When the time limit strikes, timeout exits
  // with 124, which fails both the checks for 0 and those for 1.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = ReadFile(dir.File("out"));
  r.err = ReadFile(dir.File("err"));
  return r;
}

std::string Signer(const std::vector<std::string>& args) {
  // The signer takes all it needs from its arguments; its standard output is the frame, returned
  // byte for byte.
  ProgramRun r = Program("norva-update-test-signer", args, "");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// A refusal means exit status 1, nothing at all on standard output, and both the stop message and
// the mode's error text on standard error.
void ExpectStopped(const ProgramRun& r, const char* error, const std::string& name) {
  EXPECT_EQ(r.status, 1) << name;
  EXPECT_EQ(r.out, "") << name;
  EXPECT_NE(r.err.find("Norva.Edge.Backend stopped"), std::string::npos) << name << ": " << r.err;
  EXPECT_NE(r.err.find(error), std::string::npos) << name << ": " << r.err;
}

class UpdateModesProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(Bin("norva-edge-backend")) || !std::filesystem::exists(Bin("norva-update-test-signer"))) {
      // A skip in SetUp also keeps the test body from running.
      GTEST_SKIP() << "the programs are not built";
    }
  }
};

TEST_F(UpdateModesProgram, VerifyUpdateCommandAndOneByteChanged) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  const std::string frame = Signer({"command", kDeployment, kNode});
  ProgramRun ok = Program("norva-edge-backend", {"--verify-update-command", kDeployment, kNode}, frame);
  ASSERT_EQ(ok.status, 0) << ok.err;
  OrderedJson v = OrderedJson::parse(ok.out);
  EXPECT_EQ(v["schema_version"], 1);
  EXPECT_EQ(v["command"].size(), 16u);
  EXPECT_EQ(v["release"]["artifact"]["component"], "edge-host-update");
  EXPECT_TRUE(ok.out.ends_with("}\n"));

  // One byte changed: a sample of positions over the whole frame.
  for (std::size_t i : {std::size_t{0}, frame.size() / 3, frame.size() / 2, frame.size() - 3}) {
    std::string changed = frame;
    // Flipping the lowest bit always gives a different byte, for example '{' (0x7B) becomes 'z'
    // (0x7A), so no sample can leave the frame as it was.
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    ExpectStopped(Program("norva-edge-backend", {"--verify-update-command", kDeployment, kNode}, changed),
                  "EDGE_UPDATE_COMMAND_INVALID", "byte " + std::to_string(i));
  }
  // The frame is intact here; only the last digit of the node id differs from the one it was
  // signed for, so the refusal comes from the binding.
  ExpectStopped(Program("norva-edge-backend", {"--verify-update-command", kDeployment, "01890a5d-ac96-7a4b-8cce-b30200000e02"}, frame),
                "EDGE_UPDATE_COMMAND_INVALID", "another node");
}

TEST_F(UpdateModesProgram, VerifyUpdateRelease) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  const std::string frame = Signer({"release"});
  ProgramRun ok = Program("norva-edge-backend", {"--verify-update-release"}, frame);
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(OrderedJson::parse(ok.out)["artifact"]["platform"], "windows");
  std::string changed = frame;
  changed[frame.size() / 2] = static_cast<char>(changed[frame.size() / 2] ^ 0x01);
  ExpectStopped(Program("norva-edge-backend", {"--verify-update-release"}, changed), "EDGE_UPDATE_RELEASE_INVALID",
                "changed release");
  // This is valid JSON, but it has none of a release frame's members.
  ExpectStopped(Program("norva-edge-backend", {"--verify-update-release"}, "{}"), "EDGE_UPDATE_RELEASE_INVALID",
                "not a frame");
}

TEST_F(UpdateModesProgram, RecoveryVerifiesAnExpiredCommand) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  // Issued two hours ago and valid for ten minutes, the command ran out an hour and fifty minutes
  // ago.
  const Time issued = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()) - 2h;
  const std::string expired = Signer({"command", kDeployment, kNode, "--issued-at", FormatRFC3339(issued), "--valid-for", "10m"});
  ExpectStopped(Program("norva-edge-backend", {"--verify-update-command", kDeployment, kNode}, expired),
                "EDGE_UPDATE_COMMAND_INVALID", "expired, normal");
  ProgramRun recovered = Program("norva-edge-backend", {"--verify-update-command-recovery", kDeployment, kNode}, expired);
  ASSERT_EQ(recovered.status, 0) << recovered.err;
  // The output keeps the original expiry, ten minutes after issue, so a caller can see that the
  // command is out of date.
  EXPECT_EQ(OrderedJson::parse(recovered.out)["command"]["expires_at"], FormatRFC3339(issued + 10min));

  // A frame altered outside "issued_at" fails recovery too.
  std::string changed = expired;
  changed[expired.size() - 10] = static_cast<char>(changed[expired.size() - 10] ^ 0x01);
  ExpectStopped(Program("norva-edge-backend", {"--verify-update-command-recovery", kDeployment, kNode}, changed),
                "EDGE_UPDATE_COMMAND_INVALID", "changed, recovery");
}

TEST(UpdateModes, FrameWithoutIssuedAtFailsBothWays) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  const auto& trust = updatesign::BuildTrust();
  const updatesign::Release release = updatesign::MakeRelease(trust);
  const Time now = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  OrderedJson payload = OrderedJson::parse(
      updatesign::CommandPayload(trust, updatesign::CommandFor(release, kDeployment, kNode, now, 10min)));
  // The member is removed before the text is signed, so the signature fits the payload and the
  // refusal is not owed to a broken one.
  payload.erase("issued_at");
  const std::string text = json::Dump(payload, false);
  const std::string frame =
      updatesign::CommandFrame(updatesign::SignedText(text, updatesign::SignPayload(trust, text)), release.Frame);
  // The normal mode checks at the current time; recovery finds no issue time, goes on with the
  // zero time and must still be refused.
  for (bool recovery : {false, true}) {
    std::istringstream in(frame);
    std::ostringstream out;
    Status s = recovery ? writeVerifiedUpdateCommandRecovery(Context::Background(), in, out, kDeployment, kNode,
                                                             kUpdateComponent)
                        : WriteVerifiedUpdateCommand(Context::Background(), in, out, kDeployment, kNode,
                                                     kUpdateComponent);
    ASSERT_FALSE(s) << recovery;
    EXPECT_EQ(s.error().message(), "EDGE_UPDATE_COMMAND_INVALID");
    EXPECT_EQ(out.str(), "");
  }
  // The modes accept only the component this system updates itself from.
  std::istringstream in(frame);
  std::ostringstream out;
  // The component is compared before the stream is read, so it does not matter that the input is a
  // command frame and not a release.
  EXPECT_EQ(testkit::RefusalOf(VerifyUpdateRelease(Context::Background(), in, out, "mobile-edge-host")).message(),
            "EDGE_UPDATE_RELEASE_INVALID");
}

TEST_F(UpdateModesProgram, ArgumentCountsAndReleaseInfo) {
  // Rows are filled up with nullptr to one width; the loop below drops those entries. They cover
  // one id too few, one argument too many and no ids at all.
  const char* invalid[][4] = {
      {"--verify-update-command", kDeployment, nullptr, nullptr},
      {"--verify-update-command", kDeployment, kNode, "extra"},
      {"--verify-update-command-recovery", nullptr, nullptr, nullptr},
      {"--remote-update-control", kDeployment, nullptr, nullptr},
  };
  for (const auto& row : invalid) {
    std::vector<std::string> args;
    for (const char* a : row) {
      if (a != nullptr) args.emplace_back(a);
    }
    // The input is empty in each case, and the row's mode names the failure.
    ExpectStopped(Program("norva-edge-backend", args, ""), "EDGE_UPDATE_COMMAND_INVALID", args[0]);
  }
  // A development build carries no release identity, nor does a build of a modified tree; a release
  // build prints its own.
  const releasecompat::Build build = releasecompat::RecordedBuild();
  // The test reads its own recorded build to choose the expected result, which relies on the
  // back-end program coming from the same build.
  if ((build.ReleaseID.empty() && build.ProductVersion.empty()) || build.Modified) {
    ExpectStopped(Program("norva-edge-backend", {"--release-info"}, ""), "release identity is invalid", "release info");
  } else {
    const ProgramRun info = Program("norva-edge-backend", {"--release-info"}, "");
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\"release_id\":\"" + build.ReleaseID + "\""), std::string::npos) << info.out;
  }
}

}  // namespace norva::edgeruntime::update_modes_test
