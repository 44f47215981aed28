/*
 * Checks the manifest parser and the two runtime matches against a manifest produced by the test
 * signer, which has to parse as it stands. A table of changes then spoils that manifest case by
 * case, either as a JSON tree or as raw text when a tree could not hold the defect. One test runs
 * the whole table through ParseV2 and compares the exact error text. Another reuses the tree
 * changes to compare the parser's verdict with that of the JSON Schema document. Tests share no
 * mutable state, since each builds its own manifest, so they can run in any order.
 */
#include "common/contracts/release/manifest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/platform/json/codec.h"
#include "testing/temp_dir.h"
#include "testing/updatesign/build_trust.h"
#include "testing/updatesign/updatesign.h"
#include "testing/build_paths.h"

namespace norva::release::manifest_test {

using json::OrderedJson;

std::string GoodText() { return updatesign::ManifestText(updatesign::BuildTrust(), updatesign::ManifestSpec{}); }

OrderedJson Good() { return OrderedJson::parse(GoodText()); }

// Returns a reference into the given tree, so a caller's assignment changes the manifest itself.
// An unknown component throws, which keeps a misspelt name in a case from passing as a refusal.
OrderedJson& ArtifactOf(OrderedJson& m, std::string_view component) {
  for (OrderedJson& a : m["artifacts"]) {
    if (a["component"] == component) return a;
  }
  throw std::runtime_error("no such artifact");
}

// Reads the id from the same default spec GoodText uses, so cases that build a URI or a duplicate
// key from it agree with the manifest they change.
std::string ReleaseID() { return updatesign::ManifestSpec{}.ReleaseID; }

TEST(ManifestV2, TheSignersManifestParses) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  auto m = ParseV2(GoodText());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Artifacts.size(), 12u);
  EXPECT_EQ(m->ReleaseID, ReleaseID());
  // The index relies on the order in which the signer writes its artifacts; the component check
  // below catches a shift in that order.
  const ArtifactV2& update = m->Artifacts[9];
  EXPECT_EQ(update.Component, "edge-host-update");
  EXPECT_EQ(update.AuthenticodeStatus, "signed");
  ASSERT_EQ(update.MigrationCatalogs.size(), 3u);
  EXPECT_EQ(update.MigrationCatalogs[0].Migrations[0].Name, "00001_init.sql");
  // Written again, an artifact keeps its declared key order and leaves out empty optional keys.
  const std::string written = json::EncodeText(update);
  EXPECT_TRUE(written.starts_with(R"({"artifact_id":)"));
  EXPECT_EQ(written.find("android_version_code"), std::string::npos);
}

// Each case changes the signer's manifest (as a tree, or as text); every one must be refused.
struct Change {
  const char* name;
  // Either function may be null. When both are set the tree change runs first, because the text
  // change works on the dumped result.
  std::function<void(OrderedJson&)> tree;
  std::function<std::string(std::string)> text;  // applied to the dump of the tree
  // Decides the exact message expected: true wants the ": schema" suffix, false wants the bare
  // text. A case left at false therefore also shows that its manifest got past the schema rules or
  // was stopped before them.
  bool schema = false;                            // refused by the schema rules (": schema")
};

// Lambdas that need the release id capture it by value, since they run after this function has
// returned. A new case needs the right schema flag, or RefusalsTable fails on the message even
// though the manifest is refused.
std::vector<Change> Refusals() {
  const std::string rid = ReleaseID();
  return {
      {"11 artifacts", [](OrderedJson& m) { m["artifacts"].erase(m["artifacts"].begin()); }, nullptr, true},
      {"an artifact without sha256", [](OrderedJson& m) { ArtifactOf(m, "hub-web").erase("sha256"); }, nullptr, true},
      {"an unknown key", [](OrderedJson& m) { m["extra"] = 1; }, nullptr, true},
      {"schema version 3", [](OrderedJson& m) { m["schema_version"] = 3; }, nullptr, true},
      {"upper-case release id", [](OrderedJson& m) { m["release_id"] = "01890A5D-AC96-7A4B-8CCE-B302099A8057"; },
       nullptr, true},
      {"created_at not a date-time", [](OrderedJson& m) { m["created_at"] = "2026-12-01 10:00:00"; }, nullptr, true},
      {"size 0", [](OrderedJson& m) { ArtifactOf(m, "hub-web")["size_bytes"] = 0; }, nullptr, true},
      {"android version code over the bound",
       [](OrderedJson& m) { ArtifactOf(m, "mobile-edge-host")["android_version_code"] = 2100000001; }, nullptr, true},
      {"repository source with a uri",
       [](OrderedJson& m) { ArtifactOf(m, "hub-web")["source"]["uri"] = "oci://x.test/a@sha256:00"; }, nullptr, true},
      {"migration named without five digits",
       [](OrderedJson& m) { ArtifactOf(m, "fleet-api")["migration_catalogs"][0]["migrations"][0]["name"] = "1_init.sql"; },
       nullptr, true},
      {"policy none on an entry",
       [](OrderedJson& m) { ArtifactOf(m, "fleet-api")["migration_catalogs"][0]["migrations"][0]["policy"] = "none"; },
       nullptr, true},
      // The rules beyond the schema.
      {"duplicate key at depth 5", nullptr,
       [](std::string t) {
         // Done on text because a tree object keeps one value per key. The depth counts the root
         // object, the artifacts array, the artifact, the catalogue array and the catalogue: five.
         const std::string from = R"("storage_id":"fleet-control")";
         return t.replace(t.find(from), from.size(), from + "," + from);
       }},
      {"duplicate release_id at the top", nullptr,
       [rid](std::string t) { return t.insert(1, "\"release_id\":\"" + rid + "\","); }},
      {"a second value after the manifest", nullptr, [](std::string t) { return t + " {}"; }},
      {"invalid UTF-8", nullptr,
       [](std::string t) {
         // The byte 0xff cannot occur in UTF-8. The hyphen after it also ends the hex escape, as
         // it is not a hex digit.
         const std::string from = R"("application/octet-stream")";
         return t.replace(t.find(from), from.size(), "\"application/octet\xff-stream\"");
       }},
      {"depth 33", nullptr,
       [](std::string t) {
         const std::string from = R"("signature_ref":)";
         // Root object, artifacts array and artifact make three levels, and the 30 brackets bring
         // it to 33, one over kMaxManifestDepth. The added key is unknown to the schema as well,
         // yet the bare message is expected, so depth has to be refused before the schema rules
         // run.
         return t.replace(t.find(from), from.size(), R"("deep":)" + std::string(30, '[') + "1" + std::string(30, ']') + "," + from);
       }},
      {"more than 1 MiB", nullptr,
       [](std::string t) { return t + std::string(1048577 - t.size(), ' '); }},
      {"twelve artifacts without the table's keys",
       [](OrderedJson& m) {
         // The count stays at twelve, which satisfies the schema; what is lost is the hub-web key
         // of the required artifact table.
         OrderedJson& a = ArtifactOf(m, "hub-web");
         a["component"] = "hub-other";
       }},
      {"s3 uri under another release",
       [](OrderedJson& m) {
         OrderedJson& a = ArtifactOf(m, "hub-web");
         std::string uri = a["uri"];
         // The searched text is 10 characters long, so the first four characters of the id after
         // it are replaced. Zeros are still hex digits, so the id keeps its shape and only differs
         // from the manifest's.
         a["uri"] = uri.replace(uri.find("/releases/") + 10, 4, "0000");
       }},
      {"s3 uri with a percent",
       [](OrderedJson& m) { ArtifactOf(m, "hub-web")["uri"] = ArtifactOf(m, "hub-web")["uri"].get<std::string>() + "%41"; }},
      {"s3 uri with a .. segment",
       [rid](OrderedJson& m) {
         // The path begins with the correct release prefix and then climbs out of it, so comparing
         // the prefix alone would not refuse it.
         ArtifactOf(m, "hub-web")["uri"] = "s3://norva-test-releases/releases/" + rid + "/../x.bin";
       }},
      {"oci uri of another digest",
       [](OrderedJson& m) {
         // The source URI is changed along with the artifact's, so the two still agree and the
         // digest in them is what conflicts with the artifact's sha256.
         OrderedJson& a = ArtifactOf(m, "hub-db");
         a["uri"] = "oci://registry.example.test/library/postgres@sha256:" + std::string(64, 'e');
         a["source"]["uri"] = a["uri"];
       }},
      {"hub-db from the repository",
       [](OrderedJson& m) {
         // The commit is the manifest's own, which leaves the kind of source as the reason for
         // refusal.
         OrderedJson& a = ArtifactOf(m, "hub-db");
         a["source"] = {{"kind", "repository"}, {"commit", m["source_commit"]}};
       }},
      {"a table component from upstream",
       [](OrderedJson& m) {
         OrderedJson& a = ArtifactOf(m, "hub-web");
         a["source"] = {{"kind", "upstream"}, {"uri", a["uri"]}};
       }},
      {"catalogue mismatch between two artifacts",
       [](OrderedJson& m) {
         // The new checksum is still 64 hex digits, so the entry is well formed by itself and
         // wrong only beside the same catalogue in another artifact.
         ArtifactOf(m, "edge-host-setup")["migration_catalogs"][0]["migrations"][0]["checksum"] = std::string(64, 'c');
       }},
      {"migration name digits differ from its version",
       [](OrderedJson& m) {
         ArtifactOf(m, "fleet-api")["migration_catalogs"][0]["migrations"][0]["name"] = "00002_init.sql";
       }},
      {"versions 1, 3, 2",
       [](OrderedJson& m) {
         OrderedJson& c = ArtifactOf(m, "fleet-api")["migration_catalogs"][0];
         // This has to be a copy, because the next line replaces the array the entry came from.
         OrderedJson e = c["migrations"][0];
         c["migrations"] = OrderedJson::array();
         for (int v : {1, 3, 2}) {
           e["version"] = v;
           e["name"] = "0000" + std::to_string(v) + "_init.sql";
           c["migrations"].push_back(e);
         }
         // Matches the last entry, and each name matches its version, so the order 1, 3, 2 is what
         // remains to be refused.
         c["max_version"] = 2;
       }},
      {"a catalogue the table does not name",
       [](OrderedJson& m) { ArtifactOf(m, "fleet-web")["migration_catalogs"] = ArtifactOf(m, "fleet-api")["migration_catalogs"]; }},
      {"cloud edge protocol 3 to 2",
       [](OrderedJson& m) { m["compatibility"]["cloud_edge_protocol"] = {{"minimum", 3}, {"maximum", 2}}; }},
      {"no agent/v1", [](OrderedJson& m) { m["compatibility"]["protocol_versions"] = {"edge/v2"}; }},
      {"android version differs from the release",
       [](OrderedJson& m) { ArtifactOf(m, "mobile-edge-host")["component_version"] = "9.9.9"; }},
      {"two android version codes",
       [](OrderedJson& m) { ArtifactOf(m, "mobile-edge-host")["android_version_code"] = 141; }},
      {"windows artifact without authenticode",
       [](OrderedJson& m) { ArtifactOf(m, "edge-host-setup").erase("authenticode_status"); }},
      {"linux artifact with authenticode",
       [](OrderedJson& m) { ArtifactOf(m, "hub-web")["authenticode_status"] = "signed"; }},
      {"two artifacts with one id",
       [](OrderedJson& m) { ArtifactOf(m, "hub-web")["artifact_id"] = ArtifactOf(m, "fleet-web")["artifact_id"]; }},
      {"signature ref with an empty segment",
       [rid](OrderedJson& m) { ArtifactOf(m, "hub-web")["signature_ref"] = "s3://b/releases/" + rid + "//x.sig"; }},
  };
}

TEST(ManifestV2, RefusalsTable) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  for (const Change& c : Refusals()) {
    // A fresh tree for each case keeps changes from adding up.
    OrderedJson m = Good();
    if (c.tree) c.tree(m);
    std::string text = json::Dump(m, false);
    if (c.text) text = c.text(text);
    auto parsed = ParseV2(text);
    EXPECT_FALSE(parsed) << c.name;
    if (parsed) continue;
    EXPECT_TRUE(Is(parsed.error(), ErrBundleInvalid())) << c.name;
    const std::string expected = c.schema ? "release bundle v2 is invalid: schema" : "release bundle v2 is invalid";
    EXPECT_EQ(parsed.error().message(), expected) << c.name;
  }
  EXPECT_FALSE(ParseV2(""));
}

TEST(ManifestV2, ExactlyOneMiBIsRead) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  std::string text = GoodText();
  // Padding counts towards the size, so this lands exactly on kMaxManifestBytes and is accepted,
  // while the table's case with one more byte is refused.
  text += std::string(1048576 - text.size(), ' ');
  EXPECT_TRUE(ParseV2(text));
}

TEST(ManifestV2, RuntimeMatching) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  auto m = ParseV2(GoodText());
  ASSERT_TRUE(m);
  const ArtifactV2* agent = nullptr;
  const ArtifactV2* hub = nullptr;
  for (const ArtifactV2& a : m->Artifacts) {
    if (a.Component == "site-agent") agent = &a;
    if (a.Component == "hub-api") hub = &a;
  }
  // The fields are filled by position and the first four are strings, so swapping two would still
  // compile. The last value is the protocol version.
  RuntimeIdentity id{m->ReleaseID, m->ReleaseVersion, "0.2.33", m->SourceCommit, 1};
  EXPECT_TRUE(m->MatchesAgentRuntime(id, agent->SHA256));
  EXPECT_FALSE(m->MatchesAgentRuntime(id, std::string(64, '0')));
  // Protocol 2 is refused for the agent here but accepted for the central service below, so the
  // two matches apply different protocol rules.
  RuntimeIdentity protocol2 = id;
  protocol2.ProtocolVersion = 2;
  EXPECT_FALSE(m->MatchesAgentRuntime(protocol2, agent->SHA256));

  EXPECT_TRUE(m->MatchesCloudRuntime(protocol2, hub->MigrationCatalogs));
  RuntimeIdentity protocol4 = id;
  protocol4.ProtocolVersion = 4;
  EXPECT_FALSE(m->MatchesCloudRuntime(protocol4, hub->MigrationCatalogs));
  std::vector<MigrationCatalog> fewer(hub->MigrationCatalogs.begin(), hub->MigrationCatalogs.end() - 1);
  EXPECT_FALSE(m->MatchesCloudRuntime(protocol2, fewer));
  // Each required catalogue is present and one appears twice, so a check for presence alone would
  // wrongly match.
  std::vector<MigrationCatalog> twice = hub->MigrationCatalogs;
  twice.push_back(twice[0]);
  EXPECT_FALSE(m->MatchesCloudRuntime(protocol2, twice));
  std::vector<MigrationCatalog> changed = hub->MigrationCatalogs;
  changed[0].Migrations[0].Checksum = std::string(64, 'f');
  EXPECT_FALSE(m->MatchesCloudRuntime(protocol2, changed));
}

TEST(ManifestV2, ParsesOnManyThreadsAtOnce) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  const std::string good = GoodText();
  std::string bad = good;
  // Repeats a top-level key with a second schema_version, so the text is refused as a duplicate.
  bad.insert(1, "\"schema_version\":2,");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Adds at most one per round, as a refused good manifest skips the second parse. Eight
        // threads of 20 rounds give 160 rounds over two strings that are only read.
        if (!ParseV2(good) || ParseV2(bad)) ++wrong;
      }
    });
  }
  // The threads hold references to locals of this test, so they must be joined before the count is
  // read and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The schema rules written out in code and the JSON Schema document beside this file agree: every
// fixture is judged by both, the document by Python's jsonschema (draft 2020-12, formats asserted).
TEST(ManifestV2, SchemaDocumentAgreesWithTheCode) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  const std::string python = "/usr/bin/python3";
  ASSERT_TRUE(std::filesystem::exists(python));
  norva::testing::TempDir dir;
  std::vector<std::pair<std::string, bool>> fixtures;  // file, schema accepts
  auto add = [&](const std::string& text) {
    auto parsed = ParseV2(text);
    // Only the schema message counts as a schema refusal. A manifest refused by a later rule, such
    // as two android version codes, is listed as valid, because the document is expected to accept
    // it.
    const bool schema_refused = !parsed && parsed.error().message() == "release bundle v2 is invalid: schema";
    const std::string file = (std::filesystem::path(dir.path()) / ("fixture" + std::to_string(fixtures.size()) + ".json")).string();
    // The temporary stream closes at the end of the statement, so the fixture is fully written
    // before the script opens it.
    std::ofstream(file) << text;
    fixtures.emplace_back(file, !schema_refused);
  };
  add(GoodText());
  for (const Change& c : Refusals()) {
    if (!c.tree) continue;  // text changes break the scan, which the document does not describe
    OrderedJson m = Good();
    c.tree(m);
    add(json::Dump(m, false));
  }
  const std::string list = (std::filesystem::path(dir.path()) / "fixtures.txt").string();
  {
    // The enclosing block closes the list, and so flushes it, before the script is started.
    std::ofstream out(list);
    for (const auto& [file, ok] : fixtures) out << (ok ? "valid " : "invalid ") << file << "\n";
  }
  const std::string script = norva::testing::SourceDir() + "/common/contracts/release/testing/schema_check.py";
  const std::string schema = norva::testing::SourceDir() + "/common/contracts/release/manifest_v2.schema.json";
  const std::string command = python + " " + script + " " + schema + " " + list + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // The output has been read to its end by now, so the script cannot block on a full pipe. The
  // status is zero only for a normal exit with code 0, and the captured text, error stream
  // included, explains a failure.
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
}

}  // namespace norva::release::manifest_test
