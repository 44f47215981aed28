// The kitchen's catalog and recipe suggestions, their listing and the cloud's feedback on them.

#include <gtest/gtest.h>

#include "backend/kitchen/testing/kitchen_site_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/json/codec.h"

namespace norva::kitchen::app::proposals_test {

using namespace domainerror;

// Supplies one valid command of each sort. A test changes only what it is about, so a refusal can
// be traced to that one change.
class KitchenProposalTest : public test_site::KitchenServiceTest {
 protected:
  void SetUp() override {
    // The base setup has to come first, because the seed below is run on the fixture's database.
    KitchenServiceTest::SetUp();
    // The recipe tests count on data such as "ci-soup" with its active version "rv-soup", and
    // "ci-stock" with "rv-stock".
    db_.Exec(test_seed::kRecipeSeedSQL);
  }
  // Builds a create that passes validation and names no catalog item. The blanks around the name
  // let the payload test see the trimming.
  static CreateCatalogSuggestionCommand Catalog(std::string command) {
    CreateCatalogSuggestionCommand cmd;
    // Assigns only the CommandMeta part of the command; the suggestion's own fields are set one by
    // one below.
    static_cast<shared::CommandMeta&>(cmd) = Operator(std::move(command));
    cmd.Action = "create";
    cmd.Kind = "dish";
    cmd.Name = " Borscht ";
    cmd.BaseUnit = "portion";
    cmd.Reason = "guests ask";
    return cmd;
  }
  // Names the owner but no version, so a test using it unchanged also goes through the lookup of
  // the active version.
  static CreateRecipeSuggestionCommand Recipe(std::string command) {
    CreateRecipeSuggestionCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = Operator(std::move(command));
    cmd.Action = "change_quantity";
    cmd.OwnerCatalogItemID = "ci-soup";
    // The blanks around the action and quantity must be gone in the stored document, where they
    // read "change_quantity" and "3".
    cmd.Changes = {RecipeSuggestionChangeCommand{.LineID = "rl-1", .Action = " change_quantity ", .Quantity = " 3 "}};
    cmd.Reason = "too little";
    return cmd;
  }
};

// Follows one suggestion through the answer, the stored row and the outbox, then repeats its
// command id in two ways.
TEST_F(KitchenProposalTest, ACatalogSuggestionIsStoredAndSentAsOneDocument) {
  CreateCatalogSuggestionCommand cmd = Catalog("cmd-1");
  // Blanks are added to the action and group here, so both the accepted check and the stored text
  // depend on trimming.
  cmd.Action = " create ";
  cmd.ProposalGroupID = " g-1 ";
  auto made = service_->CreateCatalogSuggestion(ctx_, cmd);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Status, kProposalPendingSync);
  EXPECT_EQ(made->Action, "create");
  EXPECT_FALSE(made->Replayed);
  // Without a WHERE clause this relies on the table holding just the one proposal made above.
  const std::string stored = db_.Text("SELECT payload_json FROM kitchen_proposals");
  const std::string id = made->ID;
  // Compared as a whole text, so the order of keys, the members left empty and the time format are
  // all fixed by this check.
  EXPECT_EQ(stored, R"({"accounting_category":"","action":"create","base_unit":"portion","catalog_item_id":"",)"
                    R"("kind":"dish","kitchen_type":"","name":"Borscht","proposal_group_id":"g-1",)"
                    R"("reason":"guests ask","restaurant_id":"rest-1","sku":"",)"
                    R"("suggested_at":"2024-05-01T10:00:00.25Z","suggested_by_employee_id":"emp-1",)"
                    R"("suggestion_id":")" + id + R"("})");
  // The event's data must have the very same text as the row, which shows that one document serves
  // both.
  EXPECT_EQ(EventData(kCatalogItemChangeSuggested).at(0).dump(), stored);
  // Ties the outbox row to the proposal by its id and to the command by its command id.
  EXPECT_EQ(db_.Text("SELECT aggregate_type || ' ' || aggregate_id || ' ' || command_id FROM pos_sync_outbox"),
            "KitchenProposal " + id + " cmd-1");

  // Repeating it answers the stored proposal; as a recipe suggestion it is a duplicate command.
  const std::int64_t written = Written();
  // This command lacks the group that the first one had, yet the first proposal is returned: the
  // id decides, not the content.
  auto again = service_->CreateCatalogSuggestion(ctx_, Catalog("cmd-1"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Replayed);
  EXPECT_EQ(again->ID, id);
  // The replay flag must also be visible to a client that reads the JSON answer.
  EXPECT_NE(json::EncodeText(*again).find(R"("replayed":true)"), std::string::npos);
  // The recipe command is valid in itself, so the refusal can only come from the id already
  // belonging to another event type.
  auto other = service_->CreateRecipeSuggestion(ctx_, Recipe("cmd-1"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), kErrDuplicateCommand));
  // Neither the repeat nor the refused command may have added anything since the count was taken.
  EXPECT_EQ(Written(), written);
}

TEST_F(KitchenProposalTest, CatalogRefusals) {
  // Each case breaks one thing in a valid command and names the error it must bring. The lambdas
  // capture nothing, which lets them convert to the plain function pointer.
  struct Case {
    const char* name;
    void (*spoil)(CreateCatalogSuggestionCommand&);
    const ErrorKind* kind;
    // Only a part of the message has to match. An empty text matches any message, which leaves
    // just the error kind to be checked.
    const char* text;
  };
  // "unknown item" keeps the action create, so it also shows that an item id is looked up when a
  // create carries one.
  const Case cases[] = {
      {"blank command id", [](CreateCatalogSuggestionCommand& c) { c.CommandID = " "; }, &kErrInvalidDomainOperation,
       "command_id is required"},
      {"action", [](CreateCatalogSuggestionCommand& c) { c.Action = "rename"; }, &kErrInvalidDomainOperation,
       "unsupported catalog suggestion action"},
      {"kind with a blank", [](CreateCatalogSuggestionCommand& c) { c.Kind = " dish"; }, &kErrInvalidDomainOperation,
       "unsupported catalog suggestion kind"},
      {"create without a name", [](CreateCatalogSuggestionCommand& c) { c.Name = " "; }, &kErrInvalidDomainOperation,
       "catalog suggestion name and base_unit are required"},
      {"update without an item",
       [](CreateCatalogSuggestionCommand& c) { c.Action = "update"; }, &kErrInvalidDomainOperation,
       "catalog_item_id is required for catalog suggestion update/archive"},
      {"no reason", [](CreateCatalogSuggestionCommand& c) { c.Reason = ""; }, &kErrInvalidDomainOperation,
       "catalog suggestion reason is required"},
      {"unknown item", [](CreateCatalogSuggestionCommand& c) { c.CatalogItemID = "ci-none"; }, &kErrNotFound, ""},
  };
  for (const Case& c : cases) {
    // The case name makes each command id different, so no case can meet the id of another. The
    // blank id case overwrites it.
    CreateCatalogSuggestionCommand cmd = Catalog(std::string("cmd-") + c.name);
    c.spoil(cmd);
    auto refused = service_->CreateCatalogSuggestion(ctx_, cmd);
    // Stops the test here if the command was accepted, because the lines below read the error.
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(Is(refused.error(), *c.kind)) << c.name << ": " << refused.error().message();
    EXPECT_NE(refused.error().message().find(c.text), std::string::npos) << c.name;
  }
  // Checked once after all the cases: a single write by any of them would make it fail.
  EXPECT_EQ(Written(), 0);
}

// Covers the ways to say which recipe is meant: by owner, by version, or by a catalog suggestion
// for a recipe that doesn't exist yet.
TEST_F(KitchenProposalTest, RecipeSuggestionResolvesOwnerAndVersion) {
  auto made = service_->CreateRecipeSuggestion(ctx_, Recipe("cmd-1"));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->RecipeVersionID, "rv-soup") << "the owner's active version";
  EXPECT_EQ(made->OwnerCatalogItemID, "ci-soup");
  const std::string stored = db_.Text("SELECT payload_json FROM kitchen_proposals");
  // Holds the resolved "rv-soup" although the command gave no version, and writes all seven
  // members of the change, empty ones included.
  EXPECT_EQ(stored, R"({"action":"change_quantity","changes":[{"action":"change_quantity",)"
                    R"("from_catalog_item_id":"","line_id":"rl-1","loss_percent":"","quantity":"3",)"
                    R"("to_catalog_item_id":"","unit_code":""}],"owner_catalog_item_id":"ci-soup",)"
                    R"("owner_catalog_suggestion_id":"","prep_time_delta_minutes":0,"proposal_group_id":"",)"
                    R"("reason":"too little","recipe_version_id":"rv-soup","restaurant_id":"rest-1",)"
                    R"("suggested_at":"2024-05-01T10:00:00.25Z","suggested_by_employee_id":"emp-1",)"
                    R"("suggestion_id":")" + made->ID + R"("})");
  EXPECT_EQ(EventData(kRecipeChangeSuggested).at(0).dump(), stored);

  // Only a version: the owner is the version's.
  CreateRecipeSuggestionCommand by_version = Recipe("cmd-2");
  // The owner is cleared because "ci-soup" from the helper would not match "rv-stock" and the
  // command would be refused.
  by_version.OwnerCatalogItemID = "";
  by_version.RecipeVersionID = " rv-stock ";
  auto resolved = service_->CreateRecipeSuggestion(ctx_, by_version);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->OwnerCatalogItemID, "ci-stock");

  // A new recipe for a catalog suggestion: neither owner nor version.
  CreateRecipeSuggestionCommand fresh = Recipe("cmd-3");
  // The changes from the helper stay in place, since create_recipe needs at least one as well.
  fresh.Action = "create_recipe";
  fresh.OwnerCatalogItemID = "";
  fresh.OwnerCatalogSuggestionID = " sugg-1 ";
  auto created = service_->CreateRecipeSuggestion(ctx_, fresh);
  ASSERT_TRUE(created) << created.error().message();
  // Both ids stay empty: there is no owner to look up, and no active version is searched for a new
  // recipe.
  EXPECT_EQ(created->OwnerCatalogItemID, "");
  EXPECT_EQ(created->RecipeVersionID, "");
  EXPECT_EQ(created->OwnerCatalogSuggestionID, "sugg-1");

  // A change of preparation time alone needs no changes.
  CreateRecipeSuggestionCommand prep = Recipe("cmd-4");
  prep.Action = "change_prep_time";
  prep.Changes.clear();
  // Exactly the lower end of the default range, so it also shows that -120 is accepted.
  prep.PrepTimeDeltaMinutes = -120;
  ASSERT_TRUE(service_->CreateRecipeSuggestion(ctx_, prep));
}

TEST_F(KitchenProposalTest, RecipeRefusals) {
  struct Case {
    const char* name;
    void (*spoil)(CreateRecipeSuggestionCommand&);
    const ErrorKind* kind;
    const char* text;
  };
  // Most cases share one error kind, so the text is what tells which check refused the command.
  const Case cases[] = {
      {"blank command id", [](CreateRecipeSuggestionCommand& c) { c.CommandID = ""; }, &kErrInvalidDomainOperation,
       "command_id is required"},
      {"action", [](CreateRecipeSuggestionCommand& c) { c.Action = "cook"; }, &kErrInvalidDomainOperation,
       "unsupported recipe suggestion action"},
      {"delta 121", [](CreateRecipeSuggestionCommand& c) { c.PrepTimeDeltaMinutes = 121; },
       &kErrInvalidDomainOperation, "kitchen recipe suggestion limit exceeded"},
      {"delta -121 on add_ingredient",
       [](CreateRecipeSuggestionCommand& c) {
         // A limit check tied to change_prep_time alone would let this through; the case shows
         // that other actions are held to it as well.
         c.Action = "add_ingredient";
         c.PrepTimeDeltaMinutes = -121;
       },
       &kErrInvalidDomainOperation, "kitchen recipe suggestion limit exceeded"},
      {"create without owner",
       [](CreateRecipeSuggestionCommand& c) {
         c.Action = "create_recipe";
         // The suggestion id is empty too, so the new recipe has nothing to belong to.
         c.OwnerCatalogItemID = "";
       },
       &kErrInvalidDomainOperation, "owner_catalog_item_id or owner_catalog_suggestion_id is required"},
      {"create for a good",
       [](CreateRecipeSuggestionCommand& c) {
         c.Action = "create_recipe";
         // The item must be found for this text to appear; an unknown id would bring a not-found
         // error in its place.
         c.OwnerCatalogItemID = "ci-tea";
       },
       &kErrInvalidDomainOperation, "recipe owner must be active dish or semi_finished item"},
      {"neither version nor owner", [](CreateRecipeSuggestionCommand& c) { c.OwnerCatalogItemID = " "; },
       &kErrInvalidDomainOperation, "recipe_version_id or owner_catalog_item_id is required"},
      {"unknown version", [](CreateRecipeSuggestionCommand& c) { c.RecipeVersionID = "rv-none"; }, &kErrNotFound,
       "kitchen recipe not found"},
      {"version of another item", [](CreateRecipeSuggestionCommand& c) { c.RecipeVersionID = "rv-stock"; },
       &kErrInvalidDomainOperation, "recipe_version_id does not match owner_catalog_item_id"},
      {"owner without a recipe", [](CreateRecipeSuggestionCommand& c) { c.OwnerCatalogItemID = "ci-bare"; },
       &kErrNotFound, "kitchen recipe not found"},
      {"no changes", [](CreateRecipeSuggestionCommand& c) { c.Changes.clear(); }, &kErrInvalidDomainOperation,
       "recipe suggestion changes are required"},
      {"change action", [](CreateRecipeSuggestionCommand& c) { c.Changes[0].Action = "swap"; },
       &kErrInvalidDomainOperation, "unsupported recipe suggestion change action"},
      {"no reason", [](CreateRecipeSuggestionCommand& c) { c.Reason = " "; }, &kErrInvalidDomainOperation,
       "recipe suggestion reason is required"},
  };
  for (const Case& c : cases) {
    // A separate id for each case keeps the replay check from answering before the broken field is
    // reached.
    CreateRecipeSuggestionCommand cmd = Recipe(std::string("cmd-") + c.name);
    c.spoil(cmd);
    auto refused = service_->CreateRecipeSuggestion(ctx_, cmd);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(Is(refused.error(), *c.kind)) << c.name << ": " << refused.error().message();
    EXPECT_NE(refused.error().message().find(c.text), std::string::npos) << c.name << ": " << refused.error().message();
  }
  // Has to stand before the accepted command below, which does write.
  EXPECT_EQ(Written(), 0);

  // The counterpart of the 121 case: 120 itself still passes.
  CreateRecipeSuggestionCommand at_limit = Recipe("cmd-limit");
  at_limit.PrepTimeDeltaMinutes = 120;
  EXPECT_TRUE(service_->CreateRecipeSuggestion(ctx_, at_limit));
}

TEST_F(KitchenProposalTest, TheLimitComesFromTheOptions) {
  // Zero and negative settings fall back to the default of 120, while a positive 30 is taken as it
  // is.
  EXPECT_EQ(OptionsFromSetting(0).RecipeSuggestionMaxPrepTimeDeltaMinutes, 120);
  EXPECT_EQ(OptionsFromSetting(-5).RecipeSuggestionMaxPrepTimeDeltaMinutes, 120);
  EXPECT_EQ(OptionsFromSetting(30).RecipeSuggestionMaxPrepTimeDeltaMinutes, 30);
  // A second service over the same repository, database, ids and clock, so that the limit is what
  // sets it apart from service_.
  auto narrow = NewService({repo_, std::make_shared<sqlite::TxManager>(db_.db()), ids_, clock_},
                           testkit::SiteTestSessions(clock_), OptionsFromSetting(30));
  CreateRecipeSuggestionCommand cmd = Recipe("cmd-30");
  // 31 is within the default of 120, so a refusal proves that this service uses its own limit of
  // 30.
  cmd.PrepTimeDeltaMinutes = 31;
  auto refused = narrow->CreateRecipeSuggestion(ctx_, cmd);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("kitchen recipe suggestion limit exceeded"), std::string::npos);
}

// Follows two proposals as feedback changes their status, and checks which of them a listing shows
// with and without filters.
TEST_F(KitchenProposalTest, ListingAndFeedback) {
  auto catalog = service_->CreateCatalogSuggestion(ctx_, Catalog("cmd-c"));
  // Gives the two proposals different creation times, so that their order in the list is settled.
  clock_->Advance(std::chrono::seconds(1));
  auto recipe = service_->CreateRecipeSuggestion(ctx_, Recipe("cmd-r"));
  ASSERT_TRUE(catalog && recipe);
  // Reduces a listing to its ids. If the call fails, the expectation reports it and value_or
  // supplies an empty list, so the loop has something to run over.
  auto ids = [&](std::string_view kind, std::string_view status) {
    std::vector<std::string> out;
    auto listed = service_->ListProposals(ctx_, Operator(), kind, status, 0, -1);
    EXPECT_TRUE(listed) << listed.error().message();
    for (const Proposal& p : listed.value_or(std::vector<Proposal>{})) out.push_back(p.ID);
    return out;
  };
  // The later proposal comes first, and with no filter both are listed while they wait for sync.
  EXPECT_EQ(ids("", ""), (std::vector<std::string>{recipe->ID, catalog->ID}));

  // The cloud's words, mapped as the sync maps them.
  ASSERT_TRUE(kitchen_->ApplyKitchenProposalFeedback(ctx_, kProposalRecipe, testkit::kRestaurant, recipe->ID, "approved",
                                                     kProposalApproved, "ok", "boss", 7, "2024-05-02T00:00:00Z",
                                                     "2024-05-02T00:00:01Z"));
  EXPECT_EQ(ids("", ""), std::vector<std::string>{catalog->ID}) << "approved is hidden without a filter";
  // Asking for the status brings the approved proposal back, since a status filter also lets
  // terminal ones in.
  EXPECT_EQ(ids("recipe", "approved"), std::vector<std::string>{recipe->ID});
  EXPECT_EQ(ids("catalog", ""), std::vector<std::string>{catalog->ID});
  // The cloud's "pending" is stored as synced here, so the proposal is then found under "synced".
  ASSERT_TRUE(kitchen_->ApplyKitchenProposalFeedback(ctx_, kProposalCatalog, testkit::kRestaurant, catalog->ID, "pending",
                                                     kProposalSynced, "", "", 7, "t", "t"));
  EXPECT_EQ(ids("", "synced"), std::vector<std::string>{catalog->ID});

  // Three values that look plausible but don't fit: a kind with a blank, a catalog item's kind in
  // place of a proposal's, and the cloud's word for a status.
  for (auto [kind, status, text] :
       {std::tuple{" recipe", "", "unsupported kitchen proposal kind"},
        std::tuple{"dish", "", "unsupported kitchen proposal kind"},
        std::tuple{"", "pending", "unsupported kitchen proposal status"}}) {
    auto refused = service_->ListProposals(ctx_, Operator(), kind, status, 0, 0);
    ASSERT_FALSE(refused) << kind << status;
    EXPECT_TRUE(Is(refused.error(), kErrInvalidDomainOperation));
    EXPECT_NE(refused.error().message().find(text), std::string::npos);
  }
  // "rejected" is a known status that no proposal has, so the call succeeds with nothing in it.
  auto none = service_->ListProposals(ctx_, Operator(), "", "rejected", 0, 0);
  ASSERT_TRUE(none);
  // An empty result must be encoded as an empty array and not as null.
  EXPECT_EQ(json::EncodeText(*none), "[]");
}

}  // namespace norva::kitchen::app::proposals_test
