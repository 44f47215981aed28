// The guests database and its store: the schema's refusals, search, the replica writes and their
// pending-edit rule, the intent queue's order and the secure purge.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "backend/plugins/guests/testing/plugin_fixture.h"
#include "testing/refusal.h"

namespace norva::guests::store_test {

using guestsport::Contact;
using guestsport::Profile;

// Gives each test a freshly opened plugin and its store. Tests write through the store, and use
// raw SQL on the fixture to reach states the store does not produce or to look at columns it does
// not return.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(p_.Open()); }
  void TearDown() override { (void)p_.plugin->Close(); }

  // Builds a live profile that is not pending; tests set Tombstoned themselves where they need it.
  static Profile Guest(std::string id, std::int64_t revision, std::optional<std::string> name,
                       std::vector<Contact> contacts = {}) {
    Profile p;
    p.ID = std::move(id);
    p.Revision = revision;
    p.DisplayName = std::move(name);
    p.Contacts = std::move(contacts);
    return p;
  }
  // The default cursor of 0 leaves a higher stored one unchanged, so tests that do not care about
  // the cursor can omit it. A failed ASSERT here ends only this helper, not the calling test.
  void Apply(std::vector<Profile> profiles, std::int64_t cursor = 0) {
    ASSERT_TRUE(store().applyChanges(ctx_, profiles, cursor, p_.now.load()));
  }
  // Returns the ids in the order the store gave them, so comparisons also check the sorting. A
  // failed search is recorded as a failure and gives an empty list.
  std::vector<std::string> Found(std::string_view query, std::string_view after = "", int limit = 50) {
    auto found = store().search(ctx_, query, after, limit);
    EXPECT_TRUE(found) << found.error().message();
    std::vector<std::string> ids;
    if (found) {
      for (const Profile& p : *found) ids.push_back(p.ID);
    }
    return ids;
  }
  // The payload is a fixed text, because the store passes it on without reading it; the purge test
  // looks for the same text again.
  intent Edit(std::string command, std::string profile, std::string kind = "update_display_name") {
    return intent{std::move(command), std::move(kind), std::move(profile), R"({"kind":"x"})"};
  }
  guests::store& store() { return *p_.Store(); }

  plugin_test::OpenPlugin p_;
  Context ctx_ = Context::Background();
};

// The name filter leaves out the automatic indexes SQLite makes for its own use, whose names start
// with "sqlite_". The mode "unknown" comes from the schema, as nothing has set a policy yet.
TEST_F(StoreTest, FreshDatabaseHasTheFiveTablesFourIndexesAndOneUnknownStateRow) {
  EXPECT_EQ(p_.Count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'guest%'"), 5);
  EXPECT_EQ(p_.Count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'guest%'"), 4);
  auto s = store().state(ctx_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Mode, "unknown");
  EXPECT_EQ(s->Cursor, 0);
  EXPECT_FALSE(s->BootstrapComplete);
  EXPECT_FALSE(s->LastSuccessAt);
}

// Each statement breaks one rule: a second state row, a negative cursor, a negative revision, an
// unknown kind of intent, and an index row without its profile. They run directly on the database,
// so only the schema can refuse them.
TEST_F(StoreTest, SchemaRefusesWhatTheReplicaMustNeverHold) {
  const char* refused[] = {
      "INSERT INTO guest_sync_state (id) VALUES (2)",
      "UPDATE guest_sync_state SET cursor = -1",
      "INSERT INTO guest_profiles (id, revision, updated_at) VALUES ('g', -1, 'x')",
      "INSERT INTO guest_intents (command_id, kind, profile_id, payload_json, state, created_at, updated_at) "
      "VALUES ('c', 'delete_profile', 'g', '{}', 'pending', 'x', 'x')",
      "INSERT INTO guest_contact_index (profile_id, kind, normalized_value) VALUES ('nobody', 'phone', '123')",
  };
  for (const char* sql : refused) {
    EXPECT_FALSE(store().db()->ExecContext(ctx_, sql)) << sql;
  }
}

// The profile is deleted with plain SQL, so the index rows can go only through the schema's own
// cascade and not through upsertProfile.
TEST_F(StoreTest, DeletingAProfileRemovesItsIndexRows) {
  Apply({Guest("g1", 1, "Anna", {{"phone", "+7 900 123-45-67", true}, {"email", " Anna@Example.org ", false}})});
  EXPECT_EQ(p_.Count("SELECT COUNT(*) FROM guest_contact_index"), 2);
  // The stored form is trimmed and lower-cased, though the contact was given with blanks and
  // capitals.
  EXPECT_EQ(p_.Text("SELECT normalized_value FROM guest_contact_index WHERE kind = 'email'"), "anna@example.org");
  p_.Exec("DELETE FROM guest_profiles WHERE id = 'g1'");
  EXPECT_EQ(p_.Count("SELECT COUNT(*) FROM guest_contact_index"), 0);
}

// The profiles come in pairs that a careless query would mix up: "Promo 500 guest" would match
// "50%" if the percent sign were a wildcard, and "snakeXcase" would match "e_c" if the underscore
// were one.
TEST_F(StoreTest, SearchMatchesLiterallyAndRoutesPhonesApartFromNames) {
  Apply({Guest("g1", 1, "Promo 50% off"), Guest("g2", 1, "Promo 500 guest"), Guest("g3", 1, "snake_case"),
         Guest("g4", 1, "snakeXcase"), Guest("g5", 1, "Ivan 79001234", {{"phone", "+7 (900) 123-45-67", true}}),
         Guest("g6", 1, "ÄRGER Müller", {{"email", "Boss@Example.org", false}}),
         Guest("g7", 1, "masked", {{"masked_phone", "7900***", false}, {"masked_phone", "79001111", false}}),
         Guest("g8", 1, "bad phone", {{"phone", "12", false}})});
  // Expected ids stand in ascending order, as search returns them.
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"50%", {"g1"}},                       // "%" is not a wildcard
      {"e_c", {"g3"}},                       // "_" is not a wildcard
      {"+7 (900) 123-45", {"g5"}},           // phone: digits prefix of the index, not the name "79001234"
      {"79001", {"g5", "g7"}},               // phone and masked phone
      {"79001234", {"g5"}},                  // g7's masked phone goes on with 1111
      {"7900", {"g5"}},                      // four digits are no phone: g5's name holds them
      {"ärger", {"g6"}},                     // lower-cased names contain the term
      {"MÜLLER", {"g6"}},
      {"BOSS@", {"g6"}},                     // e-mails start with it
      {"example.org", {}},                   // ... and only start
      {"12", {"g5"}},                        // a name search; g8's invalid phone has no index row
      {"   ", {"g1", "g2", "g3", "g4", "g5", "g6", "g7", "g8"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(c.query), c.ids) << c.query;
}

// The phone search read through the contact index gives the rows of testing every profile's contacts
// with a prefix match: on many profiles with phones and masked phones that share prefixes, some
// tombstoned, some with several contacts, for terms that match many, one or none, with and without
// an id to continue after and with limits below and above the matches.
TEST_F(StoreTest, PhoneSearchGivesTheRowsOfTheContactWalk) {
  // The fixed seed gives the same profiles on every run, so a failure can be repeated.
  std::uint32_t seed = 11;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after few steps, so they are shifted out before the
    // remainder is taken.
    return (seed >> 8) % n;
  };
  std::vector<Profile> profiles;
  for (int i = 0; i < 300; ++i) {
    std::vector<Contact> contacts;
    const std::uint32_t n = next(3);
    for (std::uint32_t k = 0; k < n; ++k) {
      // After "79" come four digits that are 0 or 1, then four free ones. That leaves 16 possible
      // six-digit starts for all the contacts, so a short term matches many profiles.
      std::string digits = "79";
      for (int d = 0; d < 4; ++d) digits += std::to_string(next(2));
      for (int d = 0; d < 4; ++d) digits += std::to_string(next(10));
      contacts.push_back({next(4) == 0 ? "masked_phone" : "phone", next(5) == 0 ? digits.substr(0, 6) + "***" : digits,
                          false});
    }
    // The loop index keeps ids unique, and the random number before it makes id order differ from
    // insertion order, so a missing ORDER BY would show.
    Profile p = Guest("g" + std::to_string(1000 + next(9000)) + "-" + std::to_string(i), 1, "Guest", contacts);
    p.Tombstoned = next(8) == 0;
    profiles.push_back(std::move(p));
  }
  Apply(profiles);
  // The reference answer: every live profile is tested against its contacts with LIKE. The digits
  // need no escaping, since they hold no wildcard.
  auto walk = [&](const std::string& digits, const std::string& after, int limit) {
    std::vector<std::string> out;
    auto rows = store().db()->QueryContext(
        ctx_,
        "SELECT p.id FROM guest_profiles p WHERE p.tombstoned = 0 AND (? = '' OR p.id > ?) AND EXISTS "
        "(SELECT 1 FROM guest_contact_index c WHERE c.profile_id = p.id AND c.kind IN ('phone','masked_phone') "
        "AND c.normalized_value LIKE ? || '%') ORDER BY p.id LIMIT ?",
        {after, after, digits, limit});
    EXPECT_TRUE(rows.has_value());
    while (rows->Next()) {
      std::string id;
      EXPECT_TRUE(rows->Scan(id));
      out.push_back(id);
    }
    rows->Close();
    return out;
  };
  // The terms cover the edges of the range. "7901019" ends in 9, so its upper bound is "790101:";
  // "79999" can match nothing, because the third digit is always 0 or 1; "79000099999" is longer
  // than any generated number; "80000" lies beyond them all.
  for (const std::string digits : {"79000", "79010", "79111", "791111", "7900001", "7901019", "79000099999", "79999", "80000"}) {
    // The ids to continue after need not exist: "g3" sorts before every id that begins with "g3"
    // and goes on, and "g9" leaves only the last part of the list.
    for (const std::string& after : {std::string(), std::string("g3"), std::string("g5000"), std::string("g9")}) {
      for (int limit : {1, 3, 50}) {
        EXPECT_EQ(Found(digits, after, limit), walk(digits, after, limit)) << digits << " after " << after << " " << limit;
      }
    }
  }
  // Guards against a comparison of empty lists: the shortest common term must really match more
  // than ten profiles.
  EXPECT_GT(walk("79000", "", 300).size(), 10u);
}

// The tombstoned g2 lies between live matches, so a page that counted it would come out short.
TEST_F(StoreTest, SearchPagesAfterAnIdAndHidesTombstones) {
  Profile gone = Guest("g2", 3, "Anna gone");
  gone.Tombstoned = true;
  Apply({Guest("g1", 1, "Anna"), gone, Guest("g3", 1, "Anna"), Guest("g4", 1, "Anna")});
  // A limit of 2 gives g1 and g3: the hidden profile takes no place on the page.
  EXPECT_EQ(Found("anna", "", 2), (std::vector<std::string>{"g1", "g3"}));
  // The id given is excluded, so the next page starts at g4 and g3 does not come twice.
  EXPECT_EQ(Found("anna", "g3", 2), (std::vector<std::string>{"g4"}));
  EXPECT_EQ(store().countProfiles(ctx_).value(), 3);
  // Reading by id still returns the tombstoned profile, and only an id that was never stored is
  // not found.
  EXPECT_TRUE(store().get(ctx_, "g2").value().Tombstoned);
  EXPECT_TRUE(Is(testkit::RefusalOf(store().get(ctx_, "nobody")), guestsport::kErrGuestNotFound));
}

// Follows one profile through an edit, a change from the cloud that arrives meanwhile, the
// completion and the next change.
TEST_F(StoreTest, ChangesSkipProfilesWithAPendingEditAndTheCursorNeverMovesBack) {
  Apply({Guest("g1", 1, "Anna")}, 10);
  ASSERT_TRUE(store().saveLocal(ctx_, p_.now.load(), Guest("g1", 1, "Anna K"), Edit("c1", "g1")));
  // This page tests two rules at once: g1 is skipped because c1 is pending while g2 beside it is
  // stored, and the cursor 7 is behind the stored 10.
  Apply({Guest("g1", 2, "Anna cloud"), Guest("g2", 1, "Boris")}, 7);
  EXPECT_EQ(store().get(ctx_, "g1").value().DisplayName, "Anna K");
  EXPECT_TRUE(store().get(ctx_, "g1").value().PendingSync);
  EXPECT_EQ(store().get(ctx_, "g2").value().DisplayName, "Boris");
  EXPECT_EQ(store().state(ctx_).value().Cursor, 10);

  // Completing the intent does not change the profile. It only lets the next page through, and
  // that page replaces the name and clears the pending mark.
  ASSERT_TRUE(store().completeIntent(ctx_, "c1", "applied", "", p_.now.load()));
  Apply({Guest("g1", 2, "Anna cloud")}, 12);
  const Profile g1 = store().get(ctx_, "g1").value();
  EXPECT_EQ(g1.DisplayName, "Anna cloud");
  EXPECT_EQ(g1.Revision, 2);
  EXPECT_FALSE(g1.PendingSync);
  EXPECT_EQ(store().state(ctx_).value().Cursor, 12);
}

// The stored g1 has revision 4, and g3 is tombstoned at revision 2.
TEST_F(StoreTest, SaveLocalRetestsTheProfileAndAFailedEditLeavesNothing) {
  Profile gone = Guest("g3", 2, "Gone");
  gone.Tombstoned = true;
  Apply({Guest("g1", 4, "Anna"), gone});
  // Holds a pointer to the expected error kind, so that one loop can check different kinds.
  struct Case {
    Profile profile;
    const ErrorKind* kind;
  } cases[] = {
      {Guest("nobody", 1, "x"), &guestsport::kErrGuestNotFound},
      {Guest("g3", 2, "x"), &guestsport::kErrGuestNotFound},
      {Guest("g1", 3, "x"), &guestsport::kErrGuestVersionConflict},
  };
  for (const Case& c : cases) {
    Status s = store().saveLocal(ctx_, p_.now.load(), c.profile, Edit("c-" + c.profile.ID, c.profile.ID));
    ASSERT_FALSE(s) << c.profile.ID;
    EXPECT_TRUE(Is(s.error(), *c.kind)) << s.error().message();
  }
  ASSERT_TRUE(store().saveLocal(ctx_, p_.now.load(), Guest("g1", 4, "Anna K"), Edit("c1", "g1")));
  // Revision 4 still matches the stored row, which shows that the pending mark refuses this edit
  // and not the revision.
  Status again = store().saveLocal(ctx_, p_.now.load(), Guest("g1", 4, "Anna L"), Edit("c2", "g1"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), guestsport::kErrGuestConflict));
  EXPECT_EQ(again.error().message(), "guestsport: guest conflict: profile synchronization is pending");
  // Four edits were refused and one accepted, so a single intent shows that the refused ones left
  // none behind.
  EXPECT_EQ(p_.Count("SELECT COUNT(*) FROM guest_intents"), 1);
  EXPECT_EQ(store().get(ctx_, "g1").value().DisplayName, "Anna K");
}

// Stored times drop trailing fraction zeros: "09:00:00Z" sorts after "09:00:00.5Z" as text although it
// is earlier; the queue follows the instants.
TEST_F(StoreTest, PendingIntentsComeInTimeOrderWithinASecond) {
  // The latest edit is saved first and its id "a-later" sorts before "b-earlier", so neither
  // insertion order nor id order gives the expected list.
  const Time base = p_.now.load();
  ASSERT_TRUE(store().saveLocal(ctx_, base + std::chrono::milliseconds(500), Guest("n2", 0, "B"),
                                Edit("a-later", "n2", "create_profile")));
  ASSERT_TRUE(store().saveLocal(ctx_, base, Guest("n1", 0, "A"), Edit("b-earlier", "n1", "create_profile")));
  // Same instant as b-earlier but saved after it; the command id decides, and a-same comes first.
  ASSERT_TRUE(store().saveLocal(ctx_, base, Guest("n3", 0, "C"), Edit("a-same", "n3", "create_profile")));
  auto queue = store().pendingIntents(ctx_, 10);
  ASSERT_TRUE(queue);
  std::vector<std::string> order;
  for (const intent& i : *queue) order.push_back(i.CommandID);
  EXPECT_EQ(order, (std::vector<std::string>{"a-same", "b-earlier", "a-later"}));
  // The limit cuts the queue to one entry.
  EXPECT_EQ(store().pendingIntents(ctx_, 1).value().size(), 1u);
}

// One intent gets a touch and then a completion, and each counts as an attempt, hence the 2 at the
// end of the row.
TEST_F(StoreTest, IntentCompletionBlanksThePayloadAndUnknownIdsAreNoRows) {
  ASSERT_TRUE(store().saveLocal(ctx_, p_.now.load(), Guest("n1", 0, "A"), Edit("c1", "n1", "create_profile")));
  ASSERT_TRUE(store().touchIntentAttempt(ctx_, "c1", p_.now.load()));
  ASSERT_TRUE(store().completeIntent(ctx_, "c1", "rejected", "VALIDATION_FAILED", p_.now.load()));
  EXPECT_EQ(p_.Text("SELECT payload_json || '|' || state || '|' || error_code || '|' || attempts FROM guest_intents"),
            "{}|rejected|VALIDATION_FAILED|2");
  // The rejected profile is listed because completion left its pending mark set.
  EXPECT_EQ(store().rejectedProfiles(ctx_, 10).value(), (std::vector<std::string>{"n1"}));
  Status missing = store().completeIntent(ctx_, "nope", "applied", "", p_.now.load());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), sqldb::kErrNoRows));
  EXPECT_EQ(store().countPendingIntents(ctx_).value(), 0);
}

// One profile for each outcome: g1 has revision 2 and stays, n1 has revision 0 but its intent is
// still pending and stays, n2 has revision 0 and a rejected intent and goes.
TEST_F(StoreTest, DeleteUnconfirmedKeepsConfirmedAndStillQueuedProfiles) {
  Apply({Guest("g1", 2, "Confirmed")});
  ASSERT_TRUE(store().saveLocal(ctx_, p_.now.load(), Guest("n1", 0, "Queued"), Edit("c1", "n1", "create_profile")));
  ASSERT_TRUE(store().saveLocal(ctx_, p_.now.load(), Guest("n2", 0, "Rejected"), Edit("c2", "n2", "create_profile")));
  ASSERT_TRUE(store().completeIntent(ctx_, "c2", "rejected", "X", p_.now.load()));
  // Each call succeeds, including the two that delete nothing.
  for (const char* id : {"g1", "n1", "n2"}) ASSERT_TRUE(store().deleteUnconfirmed(ctx_, id));
  EXPECT_TRUE(store().get(ctx_, "g1"));
  EXPECT_TRUE(store().get(ctx_, "n1"));
  EXPECT_FALSE(store().get(ctx_, "n2"));
}

// Uses a rare name and mail domain, so that any trace left in the raw file bytes can be found by a
// text search. With 300 profiles the data fills many database pages.
TEST_F(StoreTest, PurgeEmptiesTheReplicaAndLeavesNoProfileTextInTheFile) {
  std::vector<Profile> many;
  for (int i = 0; i < 300; ++i) {
    many.push_back(Guest("g" + std::to_string(i), 1, "Zebediah Quartermain " + std::to_string(i),
                         {{"email", "zebediah" + std::to_string(i) + "@secret.example", false}}));
  }
  Profile gone = Guest("g-gone", 1, "Zebediah Tombstone");
  gone.Tombstoned = true;
  many.push_back(gone);
  Apply(many, 42);
  ASSERT_TRUE(store().markBootstrapComplete(ctx_));
  // Set beforehand to show which fields the purge resets and which it keeps.
  p_.Exec("UPDATE guest_sync_state SET mode = 'cloud_only', policy_revision = 9");
  // The pending intent must outlive the purge although its profile is removed. The profile has no
  // name, so it adds no searched text.
  ASSERT_TRUE(store().saveLocal(ctx_, p_.now.load(), Guest("n1", 0, std::nullopt), Edit("c-pending", "n1", "create_profile")));
  // A settled intent that still holds a payload, inserted by hand because completeIntent would
  // have blanked it.
  p_.Exec("INSERT INTO guest_intents (command_id, kind, profile_id, payload_json, state, created_at, updated_at) "
          "VALUES ('c-done', 'create_profile', 'g1', '{\"display_name\":\"Zebediah Done\"}', 'applied', 'x', 'x')");
  auto purged = store().purgeReplica(ctx_, "audit-1", 9, p_.now.load());
  ASSERT_TRUE(purged);
  EXPECT_FALSE(purged->vacuum_error);
  // 300 guests, the tombstoned one and the local n1 make 302.
  EXPECT_EQ(purged->removed, 302);
  EXPECT_EQ(p_.Count("SELECT COUNT(*) FROM guest_profiles") + p_.Count("SELECT COUNT(*) FROM guest_contact_index"), 0);
  EXPECT_EQ(p_.Text("SELECT payload_json FROM guest_intents WHERE command_id = 'c-done'"), "{}");
  EXPECT_EQ(p_.Text("SELECT payload_json FROM guest_intents WHERE command_id = 'c-pending'"), R"({"kind":"x"})");
  // The joined text reads as mode "cloud_only", cursor 0, bootstrap flag 0 and policy revision 9.
  EXPECT_EQ(p_.Text("SELECT mode || cursor || bootstrap_complete || policy_revision FROM guest_sync_state"),
            "cloud_only009");
  // The digits at the end are 302 profiles removed followed by policy revision 9.
  EXPECT_EQ(p_.Text("SELECT id || reason || profiles_removed || policy_revision FROM guest_purge_audit"),
            "audit-1storage_policy_cloud_only3029");
  EXPECT_FALSE(store().hasReplica(ctx_).value());
  // The write-ahead log is searched too, since deleted text could remain there after the database
  // file is clean. A log file that does not exist reads as empty and passes.
  for (const char* file : {"guests.db", "guests.db-wal"}) {
    std::ifstream in(p_.dir.File(file), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("Zebediah"), std::string::npos) << file;
    EXPECT_EQ(bytes.find("secret.example"), std::string::npos) << file;
  }
}

// Tests each half of the sum alone: first a cursor with no profiles, then a tombstoned profile
// with the cursor back at 0.
TEST_F(StoreTest, HasReplicaCountsTombstonesAndTheCursor) {
  EXPECT_FALSE(store().hasReplica(ctx_).value());
  Apply({}, 3);
  EXPECT_TRUE(store().hasReplica(ctx_).value());
  // Set by SQL, because applyChanges does not move the cursor back.
  p_.Exec("UPDATE guest_sync_state SET cursor = 0");
  Profile gone = Guest("g", 1, "x");
  gone.Tombstoned = true;
  Apply({gone});
  EXPECT_TRUE(store().hasReplica(ctx_).value());
  EXPECT_EQ(store().countProfiles(ctx_).value(), 0);
}

// Only the start of the message is compared; the rest is the JSON parser's own text.
TEST_F(StoreTest, AnUndecodablePayloadIsReported) {
  Apply({Guest("g1", 1, "Anna")});
  p_.Exec("UPDATE guest_profiles SET payload_json = 'not json'");
  auto got = store().get(ctx_, "g1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("guests store: decode profile payload: ", 0), 0u) << got.error().message();
  // Contacts are null and addresses are missing, so both ways of leaving a list out are read as
  // empty.
  p_.Exec("UPDATE guest_profiles SET payload_json = '{\"contacts\":null}'");
  EXPECT_TRUE(store().get(ctx_, "g1"));
}

// Covers no fraction, a fraction cut to one digit, and one nanosecond, which needs all nine
// digits.
TEST(DbTimeTest, DropsTrailingFractionZeros) {
  const Time t = Time{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}} + std::chrono::hours(9) +
                 std::chrono::minutes(30);
  EXPECT_EQ(dbTime(t), "2025-03-01T09:30:00Z");
  EXPECT_EQ(dbTime(t + std::chrono::milliseconds(500)), "2025-03-01T09:30:00.5Z");
  EXPECT_EQ(dbTime(t + std::chrono::nanoseconds(1)), "2025-03-01T09:30:00.000000001Z");
}

TEST(StoreHelpersTest, EscapeLikeAndPrefixed) {
  EXPECT_EQ(storeinternal::escapeLike(R"(a\b%c_d)"), R"(a\\b\%c\_d)");
  // The input has a blank after one comma and none after the other; both come out in the same
  // form.
  EXPECT_EQ(storeinternal::prefixed("id, revision,name", "p."), "p.id, p.revision, p.name");
  // Two digits are too few for a phone, while the six of "790012" are enough. A blank e-mail gives
  // an empty value, and "fax" gives nothing although its digits would make a phone.
  EXPECT_EQ(storeinternal::normalizeForIndex("phone", "12"), std::nullopt);
  EXPECT_EQ(storeinternal::normalizeForIndex("masked_phone", "+7 900 12"), "790012");
  EXPECT_EQ(storeinternal::normalizeForIndex("email", "  "), "");
  EXPECT_EQ(storeinternal::normalizeForIndex("fax", "12345"), std::nullopt);
}

}  // namespace norva::guests::store_test
