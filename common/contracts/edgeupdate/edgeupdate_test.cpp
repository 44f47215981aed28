/*
 * Exercises the verification of update commands and release evidence from whole frames down to
 * single rules. A spec is built, altered where a case needs it, signed with the test trust and
 * wrapped in a frame together with the shared release's evidence; RunFrame then feeds it to
 * VerifyFrame at a chosen time. The cases sign their altered commands properly, unless the signing
 * itself is what they break, so that a refusal comes from the rule under test. Everything hangs on
 * one fixed issue time and one release built on first use, which keeps the results independent of
 * the clock.
 */
#include "common/contracts/edgeupdate/edgeupdate.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/json/codec.h"
#include "common/platform/sigstoreverify/sigstoreverify.h"
#include "testing/updatesign/build_trust.h"
#include "testing/updatesign/updatesign.h"

namespace norva::edgeupdate::edgeupdate_test {

using json::OrderedJson;
using namespace std::chrono_literals;

// RunFrame passes these two ids as the expected deployment and node; the refusal cases for another
// deployment or node change only the last digit.
constexpr char kDeployment[] = "01890a5d-ac96-7a4b-8cce-b30200000d01";
constexpr char kNode[] = "01890a5d-ac96-7a4b-8cce-b30200000e01";

const updatesign::TestTrust& Trust() { return updatesign::BuildTrust(); }

// Dereferences the parse result unchecked, so it is only fit for literals known to be valid RFC
// 3339 text.
Time At(std::string_view text) { return *ParseRFC3339(text); }
const Time kIssued = At("2026-12-16T10:00:00Z");

SignatureVerifier Builtin() {
  return [](const Context& ctx, std::string_view bundle, std::string_view digest) {
    return sigstoreverify::VerifySHA256(ctx, bundle, digest);
  };
}

// Built once, on first call, and shared by the tests. The static's initialisation is thread-safe,
// and the reference stays valid for the whole run.
const updatesign::Release& TheRelease() {
  static const updatesign::Release r = updatesign::MakeRelease(Trust());
  return r;
}

// Returns a new spec each time, so a case can change its fields without touching another case. The
// expiry lies valid_for after kIssued: by default 10:00 plus 10 minutes gives 10:10.
updatesign::CommandSpec Spec(Duration valid_for = 10min) {
  return updatesign::CommandFor(TheRelease(), kDeployment, kNode, kIssued, valid_for);
}

std::string Frame(const updatesign::CommandSpec& spec) {
  return updatesign::SignedCommandFrame(Trust(), spec, TheRelease().Frame);
}

// A frame of a payload text as it stands, signed as the signer signs (or without the prefix).
std::string FrameOfPayload(const std::string& payload, bool with_prefix = true) {
  // Signs the text without rebuilding it, so a payload with an extra, repeated or missing key
  // still carries a matching signature and must be refused for its content.
  return updatesign::CommandFrame(updatesign::SignedText(payload, updatesign::SignPayload(Trust(), payload, with_prefix)),
                                  TheRelease().Frame);
}

// Gives the written text on success and the verifier's error on refusal. On refusal it also checks
// that the output stayed empty, so every refusal case covers that rule as well.
Result<std::string> RunFrame(const std::string& frame, Time now, std::string_view component = kEdgeHostUpdate) {
  std::istringstream in(frame);
  std::ostringstream out;
  Status s = VerifyFrame(Context::Background(), in, out, now, kDeployment, kNode, component, Builtin());
  if (!s) {
    EXPECT_EQ(out.str(), "") << "nothing is written on failure";
    return Fail(s.error());
  }
  return out.str();
}

TEST(VerifyFrame, WritesTheVerifiedCommand) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  auto out = RunFrame(Frame(Spec()), kIssued + 1min);
  ASSERT_TRUE(out) << out.error().message();
  // The line feed closes the record, so a reader can take the output as one line.
  ASSERT_TRUE(out->ends_with("}\n"));
  OrderedJson v = OrderedJson::parse(*out);
  EXPECT_EQ(v["schema_version"], 1);
  // One key for each of the sixteen fields of Command; a field added to the record must be counted
  // here.
  EXPECT_EQ(v["command"].size(), 16u);
  EXPECT_EQ(v["command"]["issued_at"], "2026-12-16T10:00:00Z");
  EXPECT_EQ(v["release"]["release_id"], TheRelease().Spec.ReleaseID);
  EXPECT_EQ(v["release"]["manifest_sha256"], cryptotext::SHA256Hex(TheRelease().Manifest));
  EXPECT_EQ(v["release"]["artifact"]["component"], "edge-host-update");
  // OrderedJson keeps the order of the text, so this checks which key was written first, not just
  // that it exists.
  EXPECT_EQ(v.begin().key(), "schema_version");
}

TEST(VerifyFrame, TimeWindow) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  // Each bound is tried on the limit and one nanosecond beyond it. Issued at 10:00:00, a command
  // verifies from 09:59:55 on, and with 10 minutes of validity it is refused at 10:10:00 but
  // accepted one nanosecond earlier.
  struct Case {
    const char* name;
    Duration valid_for;
    Time now;
    bool ok;
  } cases[] = {
      {"exactly 24 h valid", 24h, kIssued + 1min, true},
      {"24 h and 1 ns", 24h + 1ns, kIssued + 1min, false},
      {"issued 5 s ahead of now", 10min, kIssued - 5s, true},
      {"issued 5 s and 1 ns ahead", 10min, kIssued - 5s - 1ns, false},
      {"verified at the expiry", 10min, kIssued + 10min, false},
      {"verified 1 ns before the expiry", 10min, kIssued + 10min - 1ns, true},
      {"zero verification time", 10min, Time{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunFrame(Frame(Spec(c.valid_for)), c.now).has_value(), c.ok) << c.name;
  }
}

TEST(VerifyFrame, RefusalsTable) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  const Time now = kIssued + 1min;
  struct Case {
    const char* name;
    std::function<std::string()> frame;
  } cases[] = {
      {"issued_at with +00:00",
       [] {
         // This is the same instant as kIssued, written differently; only the form ending in Z is
         // accepted.
         auto s = Spec();
         s.IssuedAt = "2026-12-16T10:00:00+00:00";
         return Frame(s);
       }},
      {"not_before before issued_at",
       [] {
         // One second before the issue time of 10:00:00, so the command would be applicable before
         // it was issued.
         auto s = Spec();
         s.NotBefore = "2026-12-16T09:59:59Z";
         return Frame(s);
       }},
      {"signed without the domain prefix",
       [] { return FrameOfPayload(updatesign::CommandPayload(Trust(), Spec()), false); }},
      {"a 17th key",
       [] {
         // Position 1 is just behind the opening brace, so the new member comes first and the text
         // remains well-formed JSON.
         std::string p = updatesign::CommandPayload(Trust(), Spec());
         return FrameOfPayload(p.insert(1, R"("extra":1,)"));
       }},
      {"a repeated key",
       [] {
         // The repeated member has the same name as one already in the payload, so a reader that
         // quietly keeps one of the two would let this pass.
         std::string p = updatesign::CommandPayload(Trust(), Spec());
         return FrameOfPayload(p.insert(1, R"("schema_version":1,)"));
       }},
      {"a missing key",
       [] {
         OrderedJson p = OrderedJson::parse(updatesign::CommandPayload(Trust(), Spec()));
         p.erase("policy_revision");
         return FrameOfPayload(json::Dump(p, false));
       }},
      {"artifact size one byte off",
       [] {
         // The command stays consistent in itself and is properly signed; only the comparison with
         // the artifact in the release evidence can find the difference.
         auto s = Spec();
         s.ArtifactSize += 1;
         return Frame(s);
       }},
      {"another deployment",
       [] {
         auto s = Spec();
         s.DeploymentID = "01890a5d-ac96-7a4b-8cce-b30200000d02";
         return Frame(s);
       }},
      {"another node",
       [] {
         auto s = Spec();
         s.NodeDeviceID = "01890a5d-ac96-7a4b-8cce-b30200000e02";
         return Frame(s);
       }},
      {"an artifact digest other than the release's",
       [] {
         auto s = Spec();
         s.ArtifactSHA256 = std::string(64, 'f');
         return Frame(s);
       }},
      {"previous release equal to the target",
       [] {
         auto s = Spec();
         s.PreviousReleaseID = s.TargetReleaseID;
         return Frame(s);
       }},
      {"a payload of 8193 bytes",
       [] {
         std::string p = updatesign::CommandPayload(Trust(), Spec());
         // Trailing spaces leave the JSON value unchanged, so only the size counts: 8193 is
         // kMaxPayloadBytes plus one. The subtraction is unsigned and needs a payload shorter than
         // that.
         p += std::string(8193 - p.size(), ' ');
         return FrameOfPayload(p);
       }},
      {"a signature of 63 bytes",
       [] {
         // An Ed25519 signature has 64 bytes. This case cuts one off and the next adds one, so the
         // length must match exactly.
         const std::string p = updatesign::CommandPayload(Trust(), Spec());
         return updatesign::CommandFrame(updatesign::SignedText(p, updatesign::SignPayload(Trust(), p).substr(0, 63)),
                                         TheRelease().Frame);
       }},
      {"a signature of 65 bytes",
       [] {
         const std::string p = updatesign::CommandPayload(Trust(), Spec());
         return updatesign::CommandFrame(updatesign::SignedText(p, updatesign::SignPayload(Trust(), p) + "x"),
                                         TheRelease().Frame);
       }},
      {"payload base64 without padding",
       [] {
         OrderedJson f = OrderedJson::parse(Frame(Spec()));
         std::string b = f["command"]["payload_base64"];
         while (b.ends_with('=')) b.pop_back();
         // A payload whose length is a multiple of three has no padding to strip. Dropping one
         // character then still leaves a length that is not a multiple of four, so the case holds
         // for any payload length.
         if (b == f["command"]["payload_base64"]) b.pop_back();
         f["command"]["payload_base64"] = b;
         return json::Dump(f, false);
       }},
      {"another release's evidence",
       [] {
         // The other release is signed with the same trust, so its evidence stands on its own; the
         // refusal must come from the command naming a different release.
         updatesign::ManifestSpec other;
         other.ReleaseID = "01890a5d-ac96-7a4b-8cce-b30200000002";
         return updatesign::SignedCommandFrame(Trust(), Spec(), updatesign::MakeRelease(Trust(), other).Frame);
       }},
      {"frame schema version 2",
       [] {
         OrderedJson f = OrderedJson::parse(Frame(Spec()));
         // The frame's version lies outside the signed payload, so the signature still matches and
         // the frame reader itself has to refuse it.
         f["schema_version"] = 2;
         return json::Dump(f, false);
       }},
      {"a command for mobile-edge-host",
       [] {
         auto s = Spec();
         // The release does contain this component, but RunFrame expects edge-host-update by
         // default, and the command must be for exactly the expected component.
         s.Component = "mobile-edge-host";
         return Frame(s);
       }},
  };
  for (const Case& c : cases) {
    auto r = RunFrame(c.frame(), now);
    // Stops at the first accepted frame, because reading the error of a successful result would be
    // invalid. The text is the same for all cases, so c.name tells which one failed.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "EDGE_UPDATE_COMMAND_INVALID") << c.name;
  }
}

TEST(VerifyFrame, OneByteChangedAnywhereIsRefused) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  const std::string frame = Frame(Spec());
  // Shows that the unchanged frame passes; without this, a count of zero below would prove
  // nothing.
  ASSERT_TRUE(RunFrame(frame, kIssued + 1min));
  int accepted = 0;
  // Samples every seventh byte to keep the run short. Flipping the lowest bit always yields a
  // different byte, so no round tests an unchanged frame.
  for (std::size_t i = 0; i < frame.size(); i += 7) {
    std::string changed = frame;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    if (RunFrame(changed, kIssued + 1min)) ++accepted;
  }
  EXPECT_EQ(accepted, 0);
}

TEST(VerifyFrame, SizeBounds) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  const std::string frame = Frame(Spec());
  // Fills the frame with trailing spaces to exactly the limit, which must pass; one more space
  // must fail. This holds only while the frame itself is smaller than the limit.
  std::string at_limit = frame + std::string(kMaxCommandFrameBytes - frame.size(), ' ');
  EXPECT_TRUE(RunFrame(at_limit, kIssued + 1min));
  EXPECT_FALSE(RunFrame(at_limit + " ", kIssued + 1min));

  auto release = [](const std::string& text) {
    std::istringstream in(text);
    std::ostringstream out;
    return VerifyRelease(Context::Background(), in, out, kEdgeHostUpdate, Builtin());
  };
  const std::string rf = TheRelease().Frame;
  const std::string rf_limit = rf + std::string(kMaxReleaseFrameBytes - rf.size(), ' ');
  EXPECT_TRUE(release(rf_limit));
  Status over = release(rf_limit + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "EDGE_UPDATE_RELEASE_INVALID");
}

TEST(VerifyRelease, WritesTheComponentsArtifactOrRefuses) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  std::istringstream in(TheRelease().Frame);
  std::ostringstream out;
  ASSERT_TRUE(VerifyRelease(Context::Background(), in, out, kEdgeHostUpdate, Builtin()));
  OrderedJson v = OrderedJson::parse(out.str());
  EXPECT_EQ(v["product_version"], "1.4.0");
  EXPECT_EQ(v["artifact"]["platform"], "windows");

  std::istringstream mobile_in(TheRelease().Frame);
  std::ostringstream mobile_out;
  ASSERT_TRUE(VerifyRelease(Context::Background(), mobile_in, mobile_out, "mobile-edge-host", Builtin()));
  EXPECT_EQ(OrderedJson::parse(mobile_out.str())["artifact"]["architecture"], "universal");

  // The release carries an artifact for hub-api, yet it is refused: being in the manifest is not
  // enough for a component to be verified here.
  std::istringstream unknown_in(TheRelease().Frame);
  std::ostringstream unknown_out;
  EXPECT_FALSE(VerifyRelease(Context::Background(), unknown_in, unknown_out, "hub-api", Builtin()));

  // A verifier that refuses: nothing is parsed or written.
  std::istringstream refused_in(TheRelease().Frame);
  std::ostringstream refused_out;
  auto refusing = [](const Context&, std::string_view, std::string_view) -> Status {
    return Fail(Error::New("RELEASE_SIGNATURE_INVALID"));
  };
  Status s = VerifyRelease(Context::Background(), refused_in, refused_out, kEdgeHostUpdate, refusing);
  ASSERT_FALSE(s);
  // The verifier's own text must not show through; the caller sees only the general refusal.
  EXPECT_EQ(s.error().message(), "EDGE_UPDATE_RELEASE_INVALID");
  EXPECT_EQ(refused_out.str(), "");
}

TEST(Command, CanApplyAndMatching) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  auto s = Spec(2h);
  // The command now runs from 11:00 to 12:00 although issued at 10:00. It verifies at 10:01 but
  // cannot be applied then; it can at 11:00 sharp and no longer at 12:00 sharp.
  s.NotBefore = FormatRFC3339(kIssued + 1h);
  auto out = RunFrame(Frame(s), kIssued + 1min);
  ASSERT_TRUE(out) << "a future not-before still verifies";
  auto verified = json::DecodeText<VerifiedUpdateCommand>(*out);
  ASSERT_TRUE(verified) << verified.error().message();
  const Command& c = verified->Command;
  EXPECT_FALSE(c.CanApply(kIssued + 1min));
  EXPECT_TRUE(c.CanApply(kIssued + 1h));
  EXPECT_FALSE(c.CanApply(kIssued + 2h));

  auto manifest = release::ParseV2(TheRelease().Manifest);
  ASSERT_TRUE(manifest);
  const std::string digest = cryptotext::SHA256Hex(TheRelease().Manifest);
  EXPECT_TRUE(c.MatchesRelease(digest, *manifest));
  EXPECT_FALSE(c.MatchesRelease(std::string(64, '0'), *manifest));
  release::ArtifactV2 artifact = verified->Release.Artifact;
  EXPECT_TRUE(c.MatchesArtifact(manifest->ReleaseID, digest, artifact));
  artifact.SizeBytes += 1;
  EXPECT_FALSE(c.MatchesArtifact(manifest->ReleaseID, digest, artifact));
  // Restores the verified artifact, so that the digest is the only difference in the next check
  // and not the size changed above.
  artifact = verified->Release.Artifact;
  artifact.SHA256 = std::string(64, 'f');
  EXPECT_FALSE(c.MatchesArtifact(manifest->ReleaseID, digest, artifact));
  EXPECT_EQ(KeyID(std::string(32, '\0')), cryptotext::SHA256Hex(std::string(32, '\0')));
}

TEST(VerifyFrame, ConcurrentVerifications) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  const std::string good = Frame(Spec());
  auto expired = Spec();
  // The spec is no different from the good one; the frame counts as bad only because it is
  // verified at 11 minutes, one minute past its expiry.
  const std::string bad = Frame(expired);
  // The threads only count wrong outcomes, and the test asserts once after the join. Six threads
  // with ten rounds of two calls make 120 verifications.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!RunFrame(good, kIssued + 1min)) ++wrong;
        if (RunFrame(bad, kIssued + 11min)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace norva::edgeupdate::edgeupdate_test
