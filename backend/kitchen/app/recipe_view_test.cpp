// The kitchen's recipe view: the item, its active version, the lines with their components' names and
// the recipe proposals of that version.

#include <gtest/gtest.h>

#include "backend/kitchen/testing/kitchen_site_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/json/codec.h"
#include "testing/refusal.h"

namespace norva::kitchen::app::recipe_view_test {

using namespace domainerror;

// Adds the recipe seed on top of the base site. The base SetUp goes first, so the seed's rows land
// in a site that is already prepared.
class KitchenRecipeViewTest : public test_site::KitchenServiceTest {
 protected:
  void SetUp() override {
    KitchenServiceTest::SetUp();
    db_.Exec(test_seed::kRecipeSeedSQL);
  }
};

// Takes one suggestion through creation and approval, then checks the view both as a struct and as
// JSON.
TEST_F(KitchenRecipeViewTest, TheViewOfADish) {
  CreateRecipeSuggestionCommand cmd;
  // Assigns only the CommandMeta part of the command, so the suggestion's own fields are set one
  // by one below.
  static_cast<shared::CommandMeta&>(cmd) = Operator("cmd-r");
  cmd.Action = "change_loss_percent";
  // Only the owner item is given, no version id. The proposal still has to appear under "rv-soup",
  // so the service must have resolved the active version itself.
  cmd.OwnerCatalogItemID = "ci-soup";
  cmd.Changes = {RecipeSuggestionChangeCommand{.LineID = "rl-1", .Action = "change_loss_percent", .LossPercent = "7"}};
  cmd.Reason = "waste";
  auto suggested = service_->CreateRecipeSuggestion(ctx_, cmd);
  ASSERT_TRUE(suggested) << suggested.error().message();
  // Approved proposals stay in the view.
  ASSERT_TRUE(kitchen_->ApplyKitchenProposalFeedback(ctx_, kProposalRecipe, testkit::kRestaurant, suggested->ID, "approved",
                                                     kProposalApproved, "", "", 2, "t", "t"));

  // The padded id shows that the service trims it before the lookup.
  auto view = service_->GetRecipe(ctx_, Operator(), " ci-soup ");
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->CatalogItem.ID, "ci-soup");
  EXPECT_EQ(view->RecipeVersion.ID, "rv-soup");
  // ASSERT rather than EXPECT for both sizes, because the checks below index into the lists.
  ASSERT_EQ(view->Ingredients.size(), 2u);
  ASSERT_EQ(view->Proposals.size(), 1u);
  EXPECT_EQ(view->Proposals[0].Status, kProposalApproved);
  const json::Json j = json::ParseWhole(json::EncodeText(*view)).value();
  // Compares the whole first line, so an added, dropped or retyped field fails. The loss is still
  // "5" although the approved suggestion asked for "7": the view shows the stored line, not the
  // proposal's value.
  EXPECT_EQ(j["ingredients"][0].dump(),
            R"({"catalog_item_id":"ci-tea","catalog_item_name":"Tea","cloud_updated_at":"2024-04-01T00:00:00Z",)"
            R"("cloud_version":3,"line_id":"rl-1","loss_percent":"5","quantity":"2","unit_code":"pcs"})");
  EXPECT_EQ(j["ingredients"][1]["catalog_item_name"], "Stock");
  // The second line has no cloud version to show, so the key must be absent rather than 0.
  EXPECT_FALSE(j["ingredients"][1].contains("cloud_version"));
  EXPECT_EQ(j["proposals"][0]["payload"]["action"], "change_loss_percent") << "the payload as a document";
}

// Removing the lines leaves a version with no ingredients, which is a valid view and not a
// refusal. The raw text is searched so that a null or a missing key would fail where "[]" is
// expected.
TEST_F(KitchenRecipeViewTest, ASemiFinishedItemWithoutProposalsHasEmptyLists) {
  db_.Exec("DELETE FROM recipe_lines WHERE recipe_version_id = 'rv-stock'");
  auto view = service_->GetRecipe(ctx_, Operator(), "ci-stock");
  ASSERT_TRUE(view) << view.error().message();
  const std::string text = json::EncodeText(*view);
  EXPECT_NE(text.find(R"("ingredients":[])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("proposals":[])"), std::string::npos) << text;
}

// Each case pairs an id with the error kind and a part of the message. The last four share one
// text, since the service does not tell the caller which condition failed.
TEST_F(KitchenRecipeViewTest, Refusals) {
  struct Case {
    const char* id;
    const ErrorKind* kind;
    const char* text;
  };
  const Case cases[] = {
      {" ", &kErrInvalidDomainOperation, "catalog_item_id is required"},
      {"ci-none", &kErrNotFound, ""},
      {"ci-tea", &kErrNotFound, "kitchen recipe not found"},
      {"ci-svc", &kErrNotFound, "kitchen recipe not found"},
      {"ci-old", &kErrNotFound, "kitchen recipe not found"},
      {"ci-bare", &kErrNotFound, "kitchen recipe not found"},
  };
  for (const Case& c : cases) {
    auto refused = service_->GetRecipe(ctx_, Operator(), c.id);
    // Stops here on an unexpected success, because the lines below read the error.
    ASSERT_FALSE(refused) << c.id;
    EXPECT_TRUE(Is(refused.error(), *c.kind)) << c.id << ": " << refused.error().message();
    EXPECT_NE(refused.error().message().find(c.text), std::string::npos) << c.id;
  }
  // Changes the operator's grants, so it comes after the cases that need the recipe permission.
  // The general kitchen view permission alone must not open a recipe.
  db_.Grant({"pos.kitchen.view"});
  EXPECT_TRUE(Is(testkit::RefusalOf(service_->GetRecipe(ctx_, Operator(), "ci-soup")), kErrForbidden));
}

}  // namespace norva::kitchen::app::recipe_view_test
