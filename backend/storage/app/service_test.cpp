// The storage-lifecycle service over the composite and a migrated database seeded with closed days:
// the cut-off rules, the export and its files, the verification codes, browsing, and the apply plan
// with its confirmation and blockers.

#include "backend/storage/app/service.h"

#include "backend/storage/app/archive.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "common/platform/base/strings.h"
#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/json/codec.h"
#include "testing/closed_days_seed_fixture.h"
#include "testing/migrated_db.h"
#include "testing/silenced_logger.h"
#include "testing/site_repository.h"
#include "testing/statement_trace.h"
#include "testing/temp_dir.h"

namespace norva::storage::service_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads in binary mode, so the returned bytes are the ones on disk and hash to the same SHA-256. A
// file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Replaces the whole content, so a caller that appends passes the old text along with the new.
// Failures are not reported, and the stream closes on return, so a following ReadFile sees the new
// bytes.
void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}
// Permission bits of the path itself; lstat does not follow a link. The zeroed struct makes a
// missing path read as 0, which fails the comparisons with 0600 and 0700.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The composite whose apply-plan scope is followed by a write of another session, as a till opened
// between the plan's reads and the apply's transaction would be.
class LateWriteRepository final : public posstore::Repository {
 public:
  using posstore::Repository::Repository;
  // Empty unless a test sets it, and then the override behaves as the base class does.
  std::function<void()> after_scope;
  Result<ArchiveApplyRuntimeScope> BuildStorageArchiveApplyRuntimeScope(const Context& ctx,
                                                                        std::string_view cutoff) override {
    // The scope is read before the hook runs, so the returned value does not show what the hook
    // writes. Swapping the two would let the plan see the change and block early, and the check
    // inside the transaction would go untested.
    auto scope = posstore::Repository::BuildStorageArchiveApplyRuntimeScope(ctx, cutoff);
    if (after_scope) after_scope();
    return scope;
  }
};

// A site with three closed days, 2024-04-01 to 2024-04-03, two orders each, and a clock standing
// at 2024-04-10. GoogleTest builds a new fixture object for each test, so database, archive folder
// and clock changes do not leak from one test to the next.
class StorageServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.SeedPairedSite();
    // Without this permission the service refuses its operations; one test grants another one
    // later to show that.
    db_.Grant({"pos.sync.view"});
    db_.Exec(testkit::ClosedDaysBaseSQL());
    // Row ids carry the day and then the order, both from zero: 3 days with 2 orders give o-0-0 to
    // o-2-1, six orders, where o-0-* belong to 2024-04-01 and o-2-* to 2024-04-03.
    for (const std::string& sql : testkit::ClosedDaysSQL({.Days = 3, .OrdersPerDay = 2})) db_.Exec(sql);
    repo_ = testkit::NewSiteTestRepository(db_.db());
    // The archive folder is only named here, not created; the first export has to make it.
    service_ = NewService(repo_, ids_, clock_, testkit::SiteTestSessions(clock_), archives_.string());
  }

  shared::CommandMeta Meta() const { return testkit::SiteTestOperator(); }
  // Fills in the operator by assigning only the CommandMeta base of the command, so fields already
  // set, such as the cut-off or archive id, keep their values. Cmd must derive from CommandMeta.
  template <class Cmd>
  Cmd With(Cmd cmd) const {
    static_cast<shared::CommandMeta&>(cmd) = Meta();
    return cmd;
  }
  // The default cut-off is the day after the last closed one. A cut-off is exclusive, so
  // 2024-04-04 takes in all six orders, while 2024-04-03 takes the four of the first two days.
  ArchiveManifest Export(const std::string& cutoff = "2024-04-04") {
    auto manifest = service_->ExportArchive(Context::Background(),
                                            With(ArchiveExportCommand{.CutoffBusinessDateLocal = cutoff}));
    // ASSERT macros cannot be used in a function that returns a value, so a failed export is
    // recorded here and the test goes on with an empty manifest.
    if (!manifest) ADD_FAILURE() << manifest.error().message();
    return manifest ? *manifest : ArchiveManifest{};
  }
  // Damage to an archive is expected in the result's Errors; a failed Result is a test failure in
  // itself and yields an empty result.
  ArchiveVerifyResult Verify(ArchiveVerifyCommand cmd) {
    auto r = service_->VerifyArchive(Context::Background(), With(std::move(cmd)));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ArchiveVerifyResult{};
  }
  // Hands back the Result unopened, since callers check refusals as well as success. The cut-off
  // is fixed at 2024-04-04, so an archive exported for another cut-off needs its own command. With
  // an empty mode and the archive's own sha256 this really deletes rows.
  Result<ArchiveApplyPlan> Apply(const std::string& id, const std::string& confirm, const std::string& mode = "") {
    return service_->BuildArchiveApplyPlan(
        Context::Background(),
        With(ArchiveApplyPlanCommand{
            .ArchiveID = id, .CutoffBusinessDateLocal = "2024-04-04", .Mode = mode, .ConfirmArchiveSHA256 = confirm}));
  }
  // Rewrites the manifest's sha256 to the file's own, so that a changed line shows only its own code.
  static void Rehash(const ArchiveManifest& m) {
    // Only the sha256 field changes; counts, date range and paths stay as they are in the manifest
    // on disk, including edits a test made before. The manifest must still be valid JSON, or parse
    // throws.
    json doc = json::parse(ReadFile(m.ManifestPath));
    doc["sha256"] = cryptotext::SHA256Hex(ReadFile(m.ArchivePath));
    WriteFile(m.ManifestPath, doc.dump(2));
  }
  // Counts the seeded orders still in the runtime database, not those in an archive file: 6 after
  // SetUp, and 0 once an apply has removed all three days.
  std::int64_t ArchivedOrders() { return db_.Count("SELECT COUNT(*) FROM orders WHERE id LIKE 'o-%'"); }

  testkit::SilencedLogger quiet_;
  testkit::MigratedDb db_;
  norva::testing::TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it.
  fs::path archives_ = dir_.path() / "archives";
  // Held as the concrete type so that a test can move the time with Set; the service shares the
  // same object and sees the change at once.
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-04-10T10:00:00Z").value());
  std::shared_ptr<idgen::SequenceGenerator> ids_ = std::make_shared<idgen::SequenceGenerator>();
  std::shared_ptr<posstore::Repository> repo_;
  std::shared_ptr<Service> service_;
};

// Sends each cut-off through a retention dry run. A malformed date, an impossible one and a future
// one all fail the call with a domain error, and the message tells which rule was broken.
// 2024-02-30 has the right shape but no such day exists, so it gets the same message as a wrong
// format.
TEST_F(StorageServiceTest, CutoffRules) {
  struct Case {
    std::string cutoff;
    std::string want;  // "" accepted, else a piece of the error
  } cases[] = {
      {" 2024-04-04 ", ""},
      {"2024-04-10", ""},  // the clock's UTC date
      {"2024-13-01", "must use YYYY-MM-DD"},
      {"2024-5-1", "must use YYYY-MM-DD"},
      {"01.05.2024", "must use YYYY-MM-DD"},
      {"2024-02-30", "must use YYYY-MM-DD"},
      {"2024-04-11", "must not be in the future"},
  };
  for (const Case& c : cases) {
    auto r = service_->DryRunRetention(Context::Background(), With(RetentionDryRunCommand{.CutoffBusinessDateLocal = c.cutoff}));
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.cutoff << ": " << r.error().message();
      // The result carries the trimmed date: " 2024-04-04 " comes back as "2024-04-04".
      EXPECT_EQ(r->CutoffBusinessDateLocal, std::string(TrimSpace(c.cutoff)));
      // An accepted cut-off still reports Blocked with this single reason, so a caller must not
      // read Blocked as a rejected date.
      EXPECT_EQ(r->BlockReasons, std::vector<std::string>{"dry_run_only_no_archive_policy"});
      EXPECT_TRUE(r->Blocked);
    } else {
      ASSERT_FALSE(r) << c.cutoff;
      EXPECT_TRUE(Is(r.error(), domainerror::kErrInvalidDomainOperation)) << r.error().message();
      EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    }
  }
  // West of Greenwich the UTC date is a day the restaurant is still trading in.
  db_.Exec("UPDATE restaurants SET timezone = 'America/Los_Angeles'");
  // 03:00 UTC on 10 April is 20:00 on 9 April in Los Angeles, seven hours behind in summer time.
  // The earlier of the two dates is the limit, so 2024-04-10 is refused although it is the UTC
  // date, and 2024-04-09 passes.
  clock_->Set(ParseRFC3339("2024-04-10T03:00:00Z").value());
  auto west = service_->DryRunRetention(Context::Background(),
                                        With(RetentionDryRunCommand{.CutoffBusinessDateLocal = "2024-04-10"}));
  ASSERT_FALSE(west);
  EXPECT_NE(west.error().message().find("must not be in the future"), std::string::npos);
  EXPECT_TRUE(service_->DryRunRetention(Context::Background(),
                                        With(RetentionDryRunCommand{.CutoffBusinessDateLocal = "2024-04-09"})));
}

TEST_F(StorageServiceTest, StatusAndDryRunCountTheClosedDays) {
  auto status = service_->GetStatus(Context::Background(), Meta());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->Retention.Mode, "archive_apply_supported");
  ASSERT_EQ(status->ClosedOrdersByBusinessDate.size(), 3u);
  // Days come newest first, so index 0 is the last closed day, while the range below runs from
  // oldest to newest.
  EXPECT_EQ(status->ClosedOrdersByBusinessDate[0].BusinessDateLocal, "2024-04-03");
  EXPECT_EQ(status->ClosedOrdersByBusinessDate[0].Orders, 2);
  EXPECT_EQ(status->ClosedOrdersByBusinessDate[0].TotalAmount, 2000);
  EXPECT_EQ(status->ClosedOrderBusinessDateRange, (BusinessDateRange{"2024-04-01", "2024-04-03"}));
  auto dry = service_->DryRunRetention(Context::Background(),
                                       With(RetentionDryRunCommand{.CutoffBusinessDateLocal = "2024-04-03"}));
  ASSERT_TRUE(dry);
  // The cut-off day itself is left out: 2024-04-03 leaves 2 days with 2 orders, so 4 orders, 8
  // lines at two per order, and 2 financial operations at one per day.
  EXPECT_EQ(dry->Eligible.ClosedOrders, 4);
  EXPECT_EQ(dry->Eligible.OrderLines, 8);
  EXPECT_EQ(dry->Eligible.FinancialOperations, 2);
  auto plan = service_->BuildArchiveExportPlan(Context::Background(),
                                               With(ArchiveExportPlanCommand{.CutoffBusinessDateLocal = "2024-04-03"}));
  ASSERT_TRUE(plan);
  // The plan lists 14 tables, whereas the manifest written by a real export lists 19, so the two
  // numbers are not interchangeable.
  EXPECT_EQ(plan->Manifest.Tables.size(), 14u);
  EXPECT_EQ(plan->Manifest.RestaurantID, "rest-1");
  // This mode fails the call itself. The apply plan differs: there a wrong mode comes back as a
  // block reason in a successful result.
  EXPECT_FALSE(service_->BuildArchiveExportPlan(
      Context::Background(), With(ArchiveExportPlanCommand{.CutoffBusinessDateLocal = "2024-04-03", .Mode = "MANIFEST_ONLY"})));
}

// The status carries the runtime's record of named backups: nothing but the two counts before any
// backup, then the last failure with its text beside the last success.
TEST_F(StorageServiceTest, StatusReportsTheNamedBackupsOutcomes) {
  auto before = service_->GetStatus(Context::Background(), Meta());
  ASSERT_TRUE(before) << before.error().message();
  // Compared as exact text to show that unset times, names and error text are left out of the
  // JSON, not written as null or as empty strings.
  EXPECT_EQ(norva::json::EncodeText(before->NamedBackups), R"({"successes":0,"failures":0})");

  const Time ok = *ParseRFC3339("2024-04-10T22:00:00Z");
  const Time failed = *ParseRFC3339("2024-04-11T22:00:00Z");
  // The lambda refers to the local times above, so it may only be called while this test body
  // runs; both GetStatus calls do so.
  service_->WithNamedBackupStatus([&] {
    return NamedBackupStatus{.Successes = 3,
                             .Failures = 1,
                             .LastSuccessAt = ok,
                             .LastSuccessBackup = "backup_after_cash_session_close",
                             .LastFailureAt = failed,
                             .LastFailureBackup = "backup_after_cash_session_close",
                             .LastFailureError = "create data/backups/x.db.tmp: Permission denied"};
  });
  auto status = service_->GetStatus(Context::Background(), Meta());
  ASSERT_TRUE(status) << status.error().message();
  const nlohmann::json j = nlohmann::json::parse(norva::json::EncodeText(*status));
  // The json object is const, and operator[] on a const object with a missing key is undefined, so
  // the key has to be confirmed before the lookup below.
  ASSERT_TRUE(j.contains("named_backups")) << j.dump();
  const nlohmann::json& b = j["named_backups"];
  EXPECT_EQ(b["failures"], 1);
  EXPECT_EQ(b["successes"], 3);
  EXPECT_EQ(b["last_success_at"], "2024-04-10T22:00:00Z");
  EXPECT_EQ(b["last_failure_at"], "2024-04-11T22:00:00Z");
  EXPECT_EQ(b["last_failure_backup"], "backup_after_cash_session_close");
  EXPECT_EQ(b["last_failure_error"], "create data/backups/x.db.tmp: Permission denied");
}

// Follows one export from folder to verification: permissions, counts, range, hash, escaping and
// manifest are read back from disk, and the runtime rows are counted before and after because an
// export must not delete anything.
TEST_F(StorageServiceTest, AnExportWritesAVerifiedPrivateArchiveAndChangesNoRow) {
  const std::int64_t before = ArchivedOrders();
  const ArchiveManifest m = Export();
  const fs::path folder = fs::path(m.ArchivePath).parent_path();
  // Each archive has a folder of its own directly under the archive folder, holding both the data
  // file and its manifest.
  EXPECT_EQ(folder.parent_path(), archives_);
  // Archives hold business records, so only the owner may enter the folder or read and write the
  // two files.
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(m.ArchivePath), 0600u);
  EXPECT_EQ(Mode(m.ManifestPath), 0600u);
  EXPECT_EQ(m.Counts.ClosedOrders, 6);
  // Six orders each bring a fixed number of rows, and the three refunds, one per day, bring theirs
  // on top. A change to the closed-days seed has to keep the two constants in step.
  EXPECT_EQ(m.Counts.ArchivedRows, 6 * testkit::kArchivedRowsPerOrder + 3 * testkit::kArchivedRowsPerRefund);
  // No findings means an absent list, not an empty one, and the manifest on disk shows it as null.
  EXPECT_FALSE(m.BlockReasons.has_value());
  EXPECT_EQ(m.BusinessDateRange, (BusinessDateRange{"2024-04-01", "2024-04-03"}));
  const std::string lines = ReadFile(m.ArchivePath);
  // The hash covers the raw bytes of the file, so any rewrite, even one of white space, changes
  // it.
  EXPECT_EQ(cryptotext::SHA256Hex(lines), m.SHA256);
  EXPECT_NE(lines.find(R"(Soup \u003chot\u003e \u0026 \"fresh\")"), std::string::npos);
  EXPECT_EQ(lines.find("secret"), std::string::npos);  // no journal or outbox payload
  const json manifest = json::parse(ReadFile(m.ManifestPath));
  EXPECT_TRUE(manifest["block_reasons"].is_null());
  EXPECT_EQ(manifest["tables"].size(), 19u);
  EXPECT_EQ(ArchivedOrders(), before);
  const ArchiveVerifyResult v = Verify({.ArchiveID = m.ArchiveID});
  EXPECT_TRUE(v.Valid) << norva::json::EncodeText(v);
  // Being fit for an apply is a separate check from Valid, and an untouched export has to pass
  // both.
  EXPECT_TRUE(archive::archiveApplyVerificationReady(v.Verification));
}

// Each case takes a fresh export, damages it or points the command elsewhere, and expects an exact
// list of codes. One kind of damage must therefore not set off codes that belong to another.
TEST_F(StorageServiceTest, VerificationCodes) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  struct Case {
    std::string name;
    std::function<ArchiveVerifyCommand(const ArchiveManifest&)> prepare;
    std::vector<std::string> want;
  } cases[] = {
      {"no id and no paths", [](const ArchiveManifest&) { return ArchiveVerifyCommand{}; }, {"archive_manifest_missing"}},
      {"manifest outside the folder",
       [&](const ArchiveManifest& m) {
         // The copy stays in place for the next case, which writes the same file again; without
         // overwrite_existing that second copy would throw.
         fs::copy_file(m.ManifestPath, outside / "manifest.json", fs::copy_options::overwrite_existing);
         return ArchiveVerifyCommand{.ManifestPath = (outside / "manifest.json").string()};
       },
       {"archive_manifest_outside_archive_dir", "archive_path_outside_archive_dir"}},
      {"a link inside the folder pointing out",
       [&](const ArchiveManifest& m) {
         fs::copy_file(m.ManifestPath, outside / "manifest.json", fs::copy_options::overwrite_existing);
         // The path reads as if it lay inside the archive folder, yet the link leads out of it.
         // Comparing path text alone would accept it, so the folder check has to look at the
         // resolved path.
         fs::create_directory_symlink(outside, archives_ / "evil");
         return ArchiveVerifyCommand{.ManifestPath = (archives_ / "evil" / "manifest.json").string()};
       },
       {"archive_manifest_outside_archive_dir", "archive_path_outside_archive_dir"}},
      {"a copied folder",
       [&](const ArchiveManifest& m) {
         // Data and manifest are copied unchanged, so the hash still fits. Only the location
         // differs, as the copied manifest still names the file in the original folder.
         fs::copy(fs::path(m.ArchivePath).parent_path(), archives_ / "copy");
         return ArchiveVerifyCommand{.ArchiveID = "copy"};
       },
       {"archive_path_manifest_mismatch"}},
      {"a blank line",
       [](const ArchiveManifest& m) {
         // Not rehashed on purpose: the hash mismatch must be the only code, which shows that
         // blank lines are skipped and not reported as bad rows.
         WriteFile(m.ArchivePath, ReadFile(m.ArchivePath) + "\n  \n");
         return ArchiveVerifyCommand{.ArchiveID = m.ArchiveID};
       },
       {"archive_sha_mismatch"}},
      {"a line one byte past 16 MiB",
       [](const ArchiveManifest& m) {
         // The bytes no longer match the sha256 either, but a line over the limit ends in
         // archive_unreadable alone.
         WriteFile(m.ArchivePath, ReadFile(m.ArchivePath) + std::string(archive::kMaxLineBytes + 1, ' ') + "\n");
         return ArchiveVerifyCommand{.ArchiveID = m.ArchiveID};
       },
       {"archive_unreadable"}},
      {"a check dated on the cut-off day",
       [](const ArchiveManifest& m) {
         std::string text = ReadFile(m.ArchivePath);
         // The inner search finds the first checks row, the outer one the first 2024-04-03 from
         // there on. It relies on compact JSON with "table" as the first key; if the text is not
         // found, replace throws instead of leaving the file undamaged.
         const std::size_t at = text.find("\"business_date_local\":\"2024-04-03\"", text.find("{\"table\":\"checks\""));
         text.replace(at, std::string_view("\"business_date_local\":\"2024-04-03\"").size(),
                      "\"business_date_local\":\"2024-04-04\"");
         WriteFile(m.ArchivePath, text);
         // Without a matching hash, archive_sha_mismatch would join the expected code.
         Rehash(m);
         return ArchiveVerifyCommand{.ArchiveID = m.ArchiveID};
       },
       {"archive_business_date_range_mismatch"}},
      {"a check of the cut-off day inside the manifest's range",
       [](const ArchiveManifest& m) {
         std::string text = ReadFile(m.ArchivePath);
         const std::size_t at = text.find("\"business_date_local\":\"2024-04-03\"", text.find("{\"table\":\"checks\""));
         text.replace(at, std::string_view("\"business_date_local\":\"2024-04-03\"").size(),
                      "\"business_date_local\":\"2024-04-04\"");
         WriteFile(m.ArchivePath, text);
         json doc = json::parse(ReadFile(m.ManifestPath));
         // Now manifest and file agree on the newest date, so comparing them finds nothing. The
         // archive must still be refused, because 2024-04-04 is the cut-off and its rows lie
         // outside the archive.
         doc["business_date_range"]["newest"] = "2024-04-04";
         WriteFile(m.ManifestPath, doc.dump(2));
         // Has to follow the manifest edit: it reads the manifest again and keeps the new range,
         // whereas writing doc afterwards would bring back the old hash.
         Rehash(m);
         return ArchiveVerifyCommand{.ArchiveID = m.ArchiveID};
       },
       {"archive_business_date_range_mismatch"}},
      {"a payload in a summary row",
       [](const ArchiveManifest& m) {
         std::string text = ReadFile(m.ArchivePath);
         const std::size_t at = text.find("\"payload_policy\"");
         // The row stays valid JSON and the hash is renewed, so only the payload rule can object.
         // The mere presence of the key breaks it, even with an empty object as its value.
         text.insert(at, "\"payload_json\":\"{}\",");
         WriteFile(m.ArchivePath, text);
         Rehash(m);
         return ArchiveVerifyCommand{.ArchiveID = m.ArchiveID};
       },
       {"archive_sensitive_payload_policy_violation"}},
      {"a manifest that is not JSON",
       [](const ArchiveManifest& m) {
         WriteFile(m.ManifestPath, "{not json");
         return ArchiveVerifyCommand{.ArchiveID = m.ArchiveID};
       },
       {"archive_manifest_invalid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what an earlier case left, so that each one starts without the link or the copied
    // folder. remove deletes the link itself and leaves the folder it points to alone.
    fs::remove(archives_ / "evil", ec);
    fs::remove_all(archives_ / "copy", ec);
    const ArchiveManifest m = Export();
    const ArchiveVerifyResult v = Verify(c.prepare(m));
    // Compares the whole list in order, so an extra code fails the case as much as a missing one.
    EXPECT_EQ(v.Errors, c.want) << norva::json::EncodeText(v);
    EXPECT_FALSE(v.Valid);
  }
}

TEST_F(StorageServiceTest, AnExcludedOrderHoldingTheOldestDateStillVerifies) {
  // The whole first day carries payment evidence: its orders stay, and its date is not in the file.
  for (const char* order : {"o-0-0", "o-0-1"}) {
    // One evidence row for each order of 2024-04-01, with ids built from the order id to keep the
    // rows distinct. Linked evidence keeps an order out of the archive, so 6 orders minus 2 leave
    // 4.
    db_.Exec(std::string("INSERT INTO payment_evidence (id, restaurant_id, integration_id, delivery_order_id, provider_id, "
                         "merchant_account_id, external_transaction_id, fact_type, amount_minor, currency, method_code, occurred_at, "
                         "received_at, business_date_local, order_id, payload_hash, source_kind, application_state, "
                         "created_at, updated_at) VALUES ('ev-") + order + "', 'rest-1', 'int-1', 'do-" + order + "', 'prov', 'acc', 'tx-" + order +
             "', 'payment', 100, 'RUB', 'card', 't', 't', '2024-04-01', '" + order + "', '" + std::string(64, 'a') +
             "', 'integration', 'received', 't', 't')");
  }
  auto plan = service_->BuildArchiveExportPlan(Context::Background(),
                                               With(ArchiveExportPlanCommand{.CutoffBusinessDateLocal = "2024-04-04"}));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Manifest.BusinessDateRange.Oldest, "2024-04-01");  // the plan's range is every closed day
  EXPECT_EQ(plan->ArchiveSet.ClosedOrders, 4);
  const ArchiveManifest m = Export();
  // The exported manifest takes its range from the rows really in the file, so it starts on
  // 2024-04-02. If it carried the plan's 2024-04-01, verification would report a range mismatch.
  EXPECT_EQ(m.BusinessDateRange, (BusinessDateRange{"2024-04-02", "2024-04-03"}));
  EXPECT_TRUE(Verify({.ArchiveID = m.ArchiveID}).Valid);
}

TEST_F(StorageServiceTest, ReadPlanAndLookupFindArchivedChecks) {
  const ArchiveManifest m = Export();
  auto page = service_->BuildArchiveReadPlan(Context::Background(), With(ArchiveReadPlanCommand{.ArchiveID = m.ArchiveID}));
  ASSERT_TRUE(page);
  // A request without a limit gets 50; one above the maximum is cut to 100, as the later request
  // for 500 shows.
  EXPECT_EQ(page->Limit, 50);
  ASSERT_TRUE(page->ArchivedClosedOrders.has_value());
  EXPECT_EQ(page->Returned, 6);
  // Orders come oldest first, unlike the per-day totals in the status.
  const ArchiveReadPlanClosedOrder& first = (*page->ArchivedClosedOrders)[0];
  EXPECT_EQ(first.CheckID, "c-0-0");
  EXPECT_EQ(first.PrecheckID, "p-0-0");
  EXPECT_EQ(first.RelatedCounts.OrderLines, 2);
  EXPECT_EQ(first.RelatedCounts.Payments, 1);
  EXPECT_EQ(first.RelatedCounts.FinancialOperations, 1);
  EXPECT_EQ(first.RelatedCounts.FinancialOperationItems, 1);
  auto later = service_->BuildArchiveReadPlan(
      Context::Background(), With(ArchiveReadPlanCommand{.ArchiveID = m.ArchiveID, .Limit = 500, .Offset = 5}));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Limit, 100);
  // Offset 5 skips five of the six archived orders and leaves one.
  EXPECT_EQ(later->Returned, 1);
  // A negative offset is an error, while a limit that is too large is quietly reduced.
  EXPECT_FALSE(service_->BuildArchiveReadPlan(Context::Background(),
                                              With(ArchiveReadPlanCommand{.ArchiveID = m.ArchiveID, .Offset = -1})));

  auto found = service_->LookupArchivePreview(Context::Background(),
                                              With(ArchiveLookupCommand{.ArchiveID = m.ArchiveID, .CheckID = "c-1-1"}));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->Lookup.Found);
  EXPECT_EQ(found->Lookup.OrderID, "o-1-1");
  ASSERT_TRUE(found->Check && found->Precheck);
  // The snapshot comes back as its JSON text.
  EXPECT_EQ(found->Check->Snapshot, R"({"check":"c-1-1"})");
  EXPECT_EQ(found->Precheck->ID, "p-1-1");
  EXPECT_EQ(found->RelatedCounts.OrderLines, 2);
  // An id that is not in the archive is a finding in a successful result. Giving both a check and
  // an order id, as in the last call, fails the call instead.
  auto missing = service_->LookupArchivePreview(Context::Background(),
                                                With(ArchiveLookupCommand{.ArchiveID = m.ArchiveID, .CheckID = "c-9"}));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->BlockReasons, std::vector<std::string>{"archive_record_not_found"});
  EXPECT_FALSE(service_->LookupArchivePreview(
      Context::Background(), With(ArchiveLookupCommand{.ArchiveID = m.ArchiveID, .CheckID = "c", .OrderID = "o"})));
}

TEST_F(StorageServiceTest, TheApplyDeletesOnlyWhenTheVerifiedArchiveIsConfirmed) {
  const ArchiveManifest m = Export();
  const std::int64_t orders = ArchivedOrders();
  struct Refusal {
    std::string name, confirm, mode;
    std::vector<std::string> want;
  } refusals[] = {
      {"mode apply", m.SHA256, "apply", {"invalid_apply_plan_mode"}},
      {"no confirmation", "", "", {"destructive_apply_not_confirmed"}},
      {"another archive's sha256", std::string(64, 'b'), "", {"destructive_apply_not_confirmed"}},
  };
  // Refusals are successful results marked apply_blocked, so callers must read ResultMode and not
  // just test the Result. The first case passes the right sha256, which shows that the mode alone
  // is enough to block.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto plan = Apply(m.ArchiveID, r.confirm, r.mode);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->BlockReasons, std::optional(r.want));
    EXPECT_EQ(plan->ResultMode, "apply_blocked");
    EXPECT_EQ(ArchivedOrders(), orders);
  }
  // Readiness takes no confirmation and reports whether an apply could go ahead; the order count
  // after it shows that asking deletes nothing.
  auto ready = service_->BuildArchiveApplyReadiness(
      Context::Background(), With(ArchiveApplyReadinessCommand{.ArchiveID = m.ArchiveID, .CutoffBusinessDateLocal = "2024-04-04"}));
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->ReadyForDestructiveApply) << norva::json::EncodeText(*ready);
  EXPECT_EQ(ArchivedOrders(), orders);

  auto applied = Apply(m.ArchiveID, m.SHA256);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->ResultMode, "destructive_apply");
  EXPECT_TRUE(applied->RuntimeRowsDeleted);
  EXPECT_FALSE(applied->BlockReasons.has_value());
  // The rows the apply reports have to equal the manifest's counts, so nothing beyond the archived
  // set was taken.
  EXPECT_TRUE(archive::archiveCountsEqual(applied->EligibleCounts, m.Counts));
  EXPECT_EQ(ArchivedOrders(), 0);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM local_event_log"), 0);
  // Both triggers have to exist after the apply, which has just removed financial rows; the schema
  // must be left as it was.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                      "('financial_operations_no_delete', 'financial_operation_items_no_delete')"),
            2);
}

// An archive applied once and sent again (an operator retrying after a lost answer) is refused as
// already applied, not as a damaged one, and deletes nothing; an archive whose orders are still in the
// runtime database and whose counts differ stays a counts mismatch.
TEST_F(StorageServiceTest, AnArchiveAppliedAgainIsRefusedAsAlreadyApplied) {
  // The archive of the first two days; the third (2024-04-03) stays.
  const ArchiveManifest m = Export("2024-04-03");
  // Needs its own command because the Apply helper always sends 2024-04-04, which this archive
  // would answer with a cut-off mismatch.
  auto apply = [&] {
    return service_->BuildArchiveApplyPlan(
        Context::Background(), With(ArchiveApplyPlanCommand{.ArchiveID = m.ArchiveID,
                                                            .CutoffBusinessDateLocal = "2024-04-03",
                                                            .ConfirmArchiveSHA256 = m.SHA256}));
  };
  // Counts that differ while the archive's orders are still there: a mismatch, not an applied archive.
  db_.Exec("UPDATE order_line_modifiers SET order_line_id = 'l-2-0-1' WHERE id = 'm-0-0'");
  // The modifier was moved to a line of the third day, outside the cut-off, so the runtime set
  // holds one modifier fewer than the manifest says.
  auto mismatch = apply();
  ASSERT_TRUE(mismatch) << mismatch.error().message();
  EXPECT_EQ(mismatch->BlockReasons, std::optional(std::vector<std::string>{"archive_counts_mismatch"}));
  // Puts the modifier back so that the counts agree again and the first real apply can go through.
  db_.Exec("UPDATE order_line_modifiers SET order_line_id = 'l-0-0-1' WHERE id = 'm-0-0'");

  auto applied = apply();
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_EQ(applied->ResultMode, "destructive_apply");
  ASSERT_EQ(ArchivedOrders(), 2);
  // Kept as a baseline: the later refusals must leave the journal at this size as well as the two
  // remaining orders.
  const std::int64_t journal = db_.Count("SELECT COUNT(*) FROM local_event_log");

  auto again = apply();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->BlockReasons, std::optional(std::vector<std::string>{"archive_already_applied"}));
  EXPECT_EQ(again->ResultMode, "apply_blocked");
  EXPECT_FALSE(again->RuntimeRowsDeleted);
  auto ready = service_->BuildArchiveApplyReadiness(
      Context::Background(), With(ArchiveApplyReadinessCommand{.ArchiveID = m.ArchiveID, .CutoffBusinessDateLocal = "2024-04-03"}));
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->ReadyForDestructiveApply);
  // The two flags tell a repeated apply from a bad file: the archive still verifies, but the
  // runtime rows it describes are gone.
  EXPECT_FALSE(ready->RuntimeScopeVerified);
  EXPECT_TRUE(ready->ArchiveVerified);
  EXPECT_NE(ready->HumanSummary.find("already applied"), std::string::npos) << ready->HumanSummary;
  // Also while a boundary of the cut-off is open, when the runtime rows are not counted at all.
  db_.Exec("UPDATE cash_sessions SET status = 'open' WHERE id = 'cs-0'");
  auto blocked = apply();
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->BlockReasons,
            std::optional(std::vector<std::string>{"open_operational_boundary", "archive_already_applied"}));
  EXPECT_EQ(ArchivedOrders(), 2);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM local_event_log"), journal);
}

// An apply refused for an open order and an open shift of the cut-off answers from the boundaries
// alone: no statement of it evaluates the eligibility rule or counts a row set.
TEST_F(StorageServiceTest, ARefusedApplyCountsNothing) {
  const ArchiveManifest m = Export();
  db_.Exec("UPDATE shifts SET status = 'open' WHERE id = 'sh-1'");
  db_.Exec("UPDATE orders SET status = 'open', closed_at = NULL WHERE id = 'o-1-1'");
  // Started after the export and the updates, so it records only the statements of the apply.
  const testkit::StatementTrace trace(*db_.db());
  ASSERT_TRUE(trace.ok());
  auto plan = Apply(m.ArchiveID, m.SHA256);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->BlockReasons, std::optional(std::vector<std::string>{"open_operational_boundary"}));
  EXPECT_EQ(plan->ActiveOrders, 1);
  EXPECT_EQ(plan->OpenShifts, 1);
  // All six rows are still there; the reopened order counts too, as the query looks at ids and not
  // at status.
  EXPECT_EQ(ArchivedOrders(), 6);
  const std::vector<std::string> statements = trace.Texts();
  int outbox_reads = 0;
  for (const std::string& sql : statements) {
    EXPECT_EQ(sql.find("eligible_orders"), std::string::npos) << sql.substr(0, 200);
    EXPECT_EQ(sql.find("_tmp_eligible_order_ids"), std::string::npos) << sql.substr(0, 200);
    // The comparison yields 0 or 1, so this counts the statements that mention the outbox.
    outbox_reads += sql.find("pos_sync_outbox") != std::string::npos;
  }
  EXPECT_EQ(outbox_reads, 1) << "the whole outbox's unsent count, from its index";
  EXPECT_LE(statements.size(), 12u) << ::testing::PrintToString(statements);
}

TEST_F(StorageServiceTest, AnArchiveMadeForAnotherCutoffDoesNotApply) {
  // No day closed on 2024-04-04: an archive up to 2024-04-05 holds the very rows of one up to 2024-04-04.
  const ArchiveManifest m = Export("2024-04-05");
  ASSERT_EQ(m.CutoffBusinessDateLocal, "2024-04-05");
  // Shows the archive is sound in itself, so the refusal below can only come from the cut-off.
  // Matching row counts alone would not catch it, since both cut-offs select the same six orders.
  ASSERT_TRUE(Verify({.ArchiveID = m.ArchiveID}).Valid);
  auto plan = Apply(m.ArchiveID, m.SHA256);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->BlockReasons, std::optional(std::vector<std::string>{"archive_cutoff_mismatch"}));
  EXPECT_EQ(plan->ResultMode, "apply_blocked");
  EXPECT_EQ(ArchivedOrders(), 6);
}

TEST_F(StorageServiceTest, ABoundaryOpenedAfterThePlanStopsTheApplyInItsTransaction) {
  const ArchiveManifest m = Export();
  // Built by hand because the test needs the subclass; it works on the same database as the
  // fixture's repository.
  auto repo = std::make_shared<LateWriteRepository>(
      db_.db(),
      std::vector<posstore::Option>{posstore::WithAuthRepository(auth::store::NewRepository(db_.db())),
                                    posstore::WithStaffRepository(staff::store::NewRepository(db_.db())),
                                    posstore::WithTerminalRepository(terminal::store::NewRepository(db_.db()))});
  // Runs after the plan has read its scope and found no blocker, so only a second check within the
  // delete transaction can notice the open session.
  repo->after_scope = [&] { db_.Exec("UPDATE cash_sessions SET status = 'open' WHERE id = 'cs-0'"); };
  // Uses the same archive folder, so it finds the archive the fixture's service exported.
  auto service = NewService(repo, ids_, clock_, testkit::SiteTestSessions(clock_), archives_.string());
  auto applied = service->BuildArchiveApplyPlan(
      Context::Background(),
      With(ArchiveApplyPlanCommand{.ArchiveID = m.ArchiveID, .CutoffBusinessDateLocal = "2024-04-04",
                                   .ConfirmArchiveSHA256 = m.SHA256}));
  // A blocker found this late fails the call and does not give an apply_blocked plan; the block
  // code appears in the error message.
  ASSERT_FALSE(applied) << "deleted under an open cash session";
  EXPECT_NE(applied.error().message().find("open_operational_boundary"), std::string::npos)
      << applied.error().message();
  EXPECT_EQ(ArchivedOrders(), 6);
}

TEST_F(StorageServiceTest, ScopedBlockersStopThePlan) {
  const ArchiveManifest m = Export();
  db_.Exec("UPDATE pos_sync_outbox SET status = 'pending', sent_at = NULL WHERE id = 'ob-Payment-1-0'");
  db_.Exec("UPDATE cash_sessions SET status = 'open' WHERE id = 'cs-0'");
  auto plan = Apply(m.ArchiveID, m.SHA256);
  ASSERT_TRUE(plan);
  // Both blockers are reported together, in this order, so the operator sees everything to clear
  // at once.
  EXPECT_EQ(plan->BlockReasons,
            std::optional(std::vector<std::string>{"pending_edge_to_cloud_outbox", "open_operational_boundary"}));
  EXPECT_EQ(plan->BlockingOutboxMessages, 1);
  EXPECT_EQ(ArchivedOrders(), 6);
}

TEST_F(StorageServiceTest, AnOperatorWithoutThePermissionIsRefusedEverywhereAndNothingChanges) {
  const ArchiveManifest m = Export();
  // Replaces the earlier permission. The export above has to come first, since it needs
  // pos.sync.view and gives the later calls a real archive to ask for.
  db_.Grant({"pos.order.view"});
  // Counted after the export, so a folder made by the refused ExportArchive would show up as one
  // more.
  const std::size_t folders = std::distance(fs::directory_iterator(archives_), fs::directory_iterator{});
  const Context ctx = Context::Background();
  // The operations return Results of different types; reducing each to a Status lets one loop
  // check them all.
  auto as_status = [](const auto& r) -> Status {
    if (r) return Ok();
    return Fail(r.error());
  };
  const std::vector<Status> results = {
      as_status(service_->GetStatus(ctx, Meta())),
      as_status(service_->DryRunRetention(ctx, With(RetentionDryRunCommand{.CutoffBusinessDateLocal = "2024-04-04"}))),
      as_status(service_->BuildArchiveExportPlan(ctx, With(ArchiveExportPlanCommand{.CutoffBusinessDateLocal = "2024-04-04"}))),
      as_status(service_->ExportArchive(ctx, With(ArchiveExportCommand{.CutoffBusinessDateLocal = "2024-04-04"}))),
      as_status(service_->VerifyArchive(ctx, With(ArchiveVerifyCommand{.ArchiveID = m.ArchiveID}))),
      as_status(service_->BuildArchiveReadPlan(ctx, With(ArchiveReadPlanCommand{.ArchiveID = m.ArchiveID}))),
      as_status(service_->LookupArchivePreview(ctx, With(ArchiveLookupCommand{.ArchiveID = m.ArchiveID, .CheckID = "c-0-0"}))),
      as_status(Apply(m.ArchiveID, m.SHA256)),
      as_status(service_->BuildArchiveApplyReadiness(ctx, With(ArchiveApplyReadinessCommand{.ArchiveID = m.ArchiveID, .CutoffBusinessDateLocal = "2024-04-04"}))),
  };
  for (const Status& s : results) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), domainerror::kErrForbidden)) << s.error().message();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(archives_), fs::directory_iterator{}), static_cast<long>(folders));
  EXPECT_EQ(ArchivedOrders(), 6);
}

TEST_F(StorageServiceTest, ParallelConfirmedAppliesDeleteTheRowsOnce) {
  const ArchiveManifest m = Export();
  // Sized before the threads start and not resized afterwards, so each thread writes to its own
  // element and the references stay valid. The "not run" error would show a thread that never
  // stored its answer.
  std::vector<Result<ArchiveApplyPlan>> results(4, Fail(Error::New("not run")));
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = Apply(m.ArchiveID, m.SHA256); });
  for (auto& t : threads) t.join();
  std::int64_t deleted = 0;
  for (const auto& r : results) {
    // Losing the race must not surface as an error; each caller gets either the apply or the
    // already-applied refusal.
    ASSERT_TRUE(r) << r.error().message();
    if (r->ResultMode == "destructive_apply") {
      deleted += r->EligibleCounts.ClosedOrders;
    } else {
      // One that evaluated once the rows were gone reads the archive as applied.
      EXPECT_EQ(r->BlockReasons, std::optional(std::vector<std::string>{"archive_already_applied"}));
    }
  }
  // One apply covers all six orders, so a second one claiming the same rows would bring the sum to
  // 12, which the empty table alone would not reveal.
  EXPECT_EQ(deleted, 6);
  EXPECT_EQ(ArchivedOrders(), 0);
}

}  // namespace norva::storage::service_test
