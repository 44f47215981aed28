/*
 * Runs the verifier end to end on bundles made by the signing helpers. Most cases take material
 * that verifies, change one thing about it and expect the single refusal text; the accepted
 * bundles beside them show that the change is what gets refused. Further tests cover cancellation,
 * the rules for the trusted-key document, and threads racing into the first parse. Each test first
 * skips itself unless the program was built with the test trust, as the helpers sign for that
 * trust.
 */
#include "common/platform/sigstoreverify/sigstoreverify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/json/codec.h"
#include "testing/updatesign/build_trust.h"
#include "testing/updatesign/updatesign.h"

namespace norva::sigstoreverify::sigstoreverify_test {

using json::OrderedJson;

// Raw bytes rather than hex, as the verifier takes a digest of exactly 32 bytes.
std::string Digest(std::string_view document) { return cryptotext::SHA256(document); }

// A key-hint bundle signed for the digest of the document; the cases below start from it and edit
// its JSON.
std::string Good(std::string_view document) {
  return updatesign::KeyHintBundle(updatesign::BuildTrust(), Digest(document));
}

// A failed ASSERT leaves only this helper, so error() is not read from a success, and the calling
// loop still goes on to its next case. The name tells which case failed.
void ExpectRefused(const Status& s, const char* name) {
  ASSERT_FALSE(s) << name;
  EXPECT_EQ(s.error().message(), "RELEASE_SIGNATURE_INVALID") << name;
}

TEST(VerifySHA256, KeyHintBundleSignsTheDigest) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  const Context ctx = Context::Background();
  // Must pass first: if nothing verified, the refusals below would prove nothing.
  EXPECT_TRUE(VerifySHA256(ctx, Good("manifest"), Digest("manifest")));

  // Bundles are made by functions, so nothing is signed until the loop calls them.
  struct Case {
    const char* name;
    std::function<std::string()> bundle;
  } cases[] = {
      {"a good signature over another digest",
       [] { return Good("another manifest"); }},
      {"a well-formed hint of an unknown key",
       [] {
         OrderedJson b = OrderedJson::parse(Good("manifest"));
         // Sixty-four times 'a' is valid lower-case hex, so the bundle reads as key-hint and fails
         // only when the key is looked up.
         b["verificationMaterial"]["publicKey"]["hint"] = std::string(64, 'a');
         return json::Dump(b, false);
       }},
      {"the hint in upper case",
       [] {
         OrderedJson b = OrderedJson::parse(Good("manifest"));
         std::string hint = b["verificationMaterial"]["publicKey"]["hint"];
         // Names the same key, but the reader takes lower case only, so the bundle ends up on the
         // keyless path and is refused there.
         for (char& c : hint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         b["verificationMaterial"]["publicKey"]["hint"] = hint;
         return json::Dump(b, false);
       }},
      {"the digest without padding",
       [] {
         OrderedJson b = OrderedJson::parse(Good("manifest"));
         std::string d = b["messageSignature"]["messageDigest"]["digest"];
         // 32 bytes encode to 44 characters, the last being '='; cutting there leaves 43 that hold
         // the same data in a non-canonical spelling.
         b["messageSignature"]["messageDigest"]["digest"] = d.substr(0, d.find('='));
         return json::Dump(b, false);
       }},
      {"the signature with a line break",
       [] {
         OrderedJson b = OrderedJson::parse(Good("manifest"));
         std::string s = b["messageSignature"]["signature"];
         // Position 8 lies between two groups of four characters, where a lenient decoder would
         // simply skip the line break.
         b["messageSignature"]["signature"] = s.insert(8, "\n");
         return json::Dump(b, false);
       }},
      {"an extra key",
       [] {
         OrderedJson b = OrderedJson::parse(Good("manifest"));
         // A fourth top-level member breaks the exact count of three, even though it is an empty
         // object.
         b["timestampVerificationData"] = OrderedJson::object();
         return json::Dump(b, false);
       }},
      {"a repeated key", [] { std::string t = Good("manifest"); return t.insert(1, R"("mediaType":"x",)"); }},
      {"another algorithm",
       [] {
         OrderedJson b = OrderedJson::parse(Good("manifest"));
         // The digest bytes and the signature stay as they were; only the algorithm's name
         // differs.
         b["messageSignature"]["messageDigest"]["algorithm"] = "SHA2_384";
         return json::Dump(b, false);
       }},
      {"1 MiB + 1", [] { std::string t = Good("manifest"); return t + std::string(1048577 - t.size(), ' '); }},
      {"empty", [] { return std::string(); }},
      {"a keyless bundle", [] { return std::string(R"({"base64Signature":"AA==","cert":"","rekorBundle":{}})"); }},
  };
  for (const Case& c : cases) ExpectRefused(VerifySHA256(ctx, c.bundle(), Digest("manifest")), c.name);
}

TEST(VerifySHA256, KeylessBundles) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  const Context ctx = Context::Background();
  const auto& trust = updatesign::BuildTrust();
  const std::string digest = Digest("manifest");
  EXPECT_TRUE(VerifySHA256(ctx, updatesign::KeylessBundle(trust, digest), digest));
  updatesign::KeylessOptions der;
  // Both encodings of the certificate are accepted; the call above used the default options.
  der.PemCert = false;
  EXPECT_TRUE(VerifySHA256(ctx, updatesign::KeylessBundle(trust, digest, der), digest)) << "a DER certificate";

  // Each change touches the options before the bundle is built, so the builder produces a complete
  // bundle around the altered value.
  struct Case {
    const char* name;
    std::function<void(updatesign::KeylessOptions&)> change;
  } cases[] = {
      {"another subject", [](auto& o) { o.Subject = "https://git.example.test/someone/else@refs/heads/main"; }},
      {"logIndex -1", [](auto& o) { o.LogIndex = -1; }},
      {"integratedTime 0", [](auto& o) { o.IntegratedTime = -1; }},
      {"a certificate outside the chain", [](auto& o) { o.ForeignCA = true; }},
      {"no signed certificate timestamp", [](auto& o) { o.WithSCT = false; }},
      {"another apiVersion", [](auto& o) { o.APIVersion = "0.0.2"; }},
      {"a PEM block of another type", [](auto& o) { o.CertPemOfAnotherType = true; }},
  };
  for (const Case& c : cases) {
    // Fresh options for each case, so that no change carries over into the next.
    updatesign::KeylessOptions options;
    c.change(options);
    ExpectRefused(VerifySHA256(ctx, updatesign::KeylessBundle(trust, digest, options), digest), c.name);
  }
  // A bundle consistent in itself, but made for another digest than the one asked about.
  ExpectRefused(VerifySHA256(ctx, updatesign::KeylessBundle(trust, Digest("other")), digest), "another digest");
  // The entry's promise covers logIndex: a changed index breaks it.
  OrderedJson b = OrderedJson::parse(updatesign::KeylessBundle(trust, digest));
  // Edited after signing, unlike the options above. The case needs the builder's own index to be
  // something other than 43.
  b["rekorBundle"]["Payload"]["logIndex"] = 43;
  ExpectRefused(VerifySHA256(ctx, json::Dump(b, false), digest), "a changed log index");
  OrderedJson extra = OrderedJson::parse(updatesign::KeylessBundle(trust, digest));
  // Here too the finished bundle is edited: the signed values keep their contents and the payload
  // just gains a member.
  extra["rekorBundle"]["Payload"]["extra"] = 1;
  ExpectRefused(VerifySHA256(ctx, json::Dump(extra, false), digest), "an extra key");
}

TEST(VerifySHA256, CancelledContextReportsItsOwnError) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before the call, with a bundle and digest that would verify, so the context is the
  // one reason to fail.
  cancel();
  Status s = VerifySHA256(ctx, Good("manifest"), Digest("manifest"));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message(), "RELEASE_SIGNATURE_INVALID");
}

// Trusted-key documents that must fail every verification.
TEST(VerifySHA256, TrustedKeysDocumentRules) {
  // Here the bundle stays good and the trust varies, so a refusal can come only from the key
  // document.
  NORVA_SKIP_UNLESS_TEST_TRUST();
  const updatetrust::Trust built = updatetrust::Builtin();
  OrderedJson keys = OrderedJson::parse(built.TrustedKeys);
  struct Case {
    const char* name;
    std::function<std::string()> document;
  } cases[] = {
      {"schema version 2", [&] { OrderedJson k = keys; k["schema_version"] = 2; return json::Dump(k, false); }},
      {"an extra key", [&] { OrderedJson k = keys; k["extra"] = 1; return json::Dump(k, false); }},
      {"a key id of another key",
       [&] { OrderedJson k = keys; k["keys"][0]["key_id"] = std::string(64, '0'); return json::Dump(k, false); }},
      {"a key twice", [&] { OrderedJson k = keys; k["keys"].push_back(k["keys"][0]); return json::Dump(k, false); }},
      {"a PEM with a header",
       [&] {
         OrderedJson k = keys;
         std::string pem = k["keys"][0]["public_key_pem"];
         // Inserted right after the BEGIN line, where PEM keeps its headers; the encoded key below
         // is unchanged.
         k["keys"][0]["public_key_pem"] = pem.insert(pem.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
         return json::Dump(k, false);
       }},
      {"over 16 KiB", [&] { return built.TrustedKeys + std::string(16385, ' '); }},
  };
  for (const Case& c : cases) {
    updatetrust::Trust trust = built;
    trust.TrustedKeys = c.document();
    // A new verifier for each document, since one verifier keeps the outcome of its first parse.
    Verifier verifier(trust);
    ExpectRefused(verifier.VerifySHA256(Context::Background(), Good("manifest"), Digest("manifest")), c.name);
  }
  Verifier same(built);
  // The control for the loop: the unchanged trust, given to a verifier of its own, accepts the
  // same bundle.
  EXPECT_TRUE(same.VerifySHA256(Context::Background(), Good("manifest"), Digest("manifest")));
}

// A key listed under an id other than the SHA-256 of its DER is no trusted key, even for a bundle that
// names it by that id.
TEST(VerifySHA256, AKeyIsTrustedOnlyUnderTheDigestOfItsDER) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  const updatetrust::Trust built = updatetrust::Builtin();
  const std::string forged_id(64, '0');
  OrderedJson keys = OrderedJson::parse(built.TrustedKeys);
  // Guards the premise: were the real id all zeros, the edit below would forge nothing.
  ASSERT_NE(keys["keys"][0]["key_id"], forged_id);
  keys["keys"][0]["key_id"] = forged_id;
  updatetrust::Trust trust = built;
  trust.TrustedKeys = json::Dump(keys, false);
  OrderedJson bundle = OrderedJson::parse(Good("manifest"));
  // The hint now equals the listed id, so a lookup would find the key; the refusal has to come
  // from comparing the id with the hash of the DER.
  bundle["verificationMaterial"]["publicKey"]["hint"] = forged_id;
  Verifier verifier(trust);
  ExpectRefused(verifier.VerifySHA256(Context::Background(), json::Dump(bundle, false), Digest("manifest")),
                "a key under a forged id");
  // The same bundle under the key's own id verifies.
  bundle["verificationMaterial"]["publicKey"]["hint"] = OrderedJson::parse(built.TrustedKeys)["keys"][0]["key_id"];
  // Works only while the helper signs with the first key of the list, whose id is put back here.
  EXPECT_TRUE(Verifier(built).VerifySHA256(Context::Background(), json::Dump(bundle, false), Digest("manifest")));
}

// The verifier is new when the threads start, so their first calls compete for the one-time parse.
// The 8 threads make 25 rounds of two calls, 400 in all.
TEST(VerifySHA256, ConcurrentFirstCallsShareOneParse) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  Verifier verifier(updatetrust::Builtin());
  const std::string good = Good("manifest");
  // Signed by a trusted key for another digest, so it must be refused in each round while the good
  // bundle passes.
  const std::string other = Good("other");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (!verifier.VerifySHA256(Context::Background(), good, Digest("manifest"))) ++wrong;
        if (verifier.VerifySHA256(Context::Background(), other, Digest("manifest"))) ++wrong;
      }
    });
  }
  // Joining comes before the count is read, and before the verifier and strings the threads hold
  // by reference go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace norva::sigstoreverify::sigstoreverify_test
