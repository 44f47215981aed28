/*
 * Checks how registration lists become a plugin host and what environment a plugin then receives.
 * A stub plugin supplies nothing but a name, so the results depend on the registrations alone. The
 * second test leaves provisioning and the HTTP client null, which lets it tell a path refused by
 * the prefix rule from a permitted call that finds no cloud to talk to.
 */
#include "backend/edgeruntime/plugins.h"

#include <gtest/gtest.h>

#include "testing/refusal.h"

namespace norva::edgeruntime::plugins_test {

// A plugin whose methods succeed without doing anything; its name is all these tests need.
class NamedPlugin final : public edgeplugin::Plugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  Status Open(const Context&, const edgeplugin::Host&) override { return Ok(); }
  void Run(const Context&) override {}
  Status Close() override { return Ok(); }

 private:
  std::string name_;
};

TEST(PluginHostSetup, RegistrationListsAndNames) {
  // No list at all: the built-in plugins of this build; an empty list: none.
  auto builtin = newPluginHost(std::nullopt);
  ASSERT_TRUE(builtin.has_value());
  // Compared with the built-in list itself, so adding a built-in plugin does not break the test.
  EXPECT_EQ(builtin->host->Statuses().size(), defaultPluginRegistrations().size());
  auto none = newPluginHost(std::vector<PluginRegistration>{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->host->Statuses().empty());

  // Three registrations, of which the first has no plugin: it must vanish from both the host and
  // the map, leaving two.
  auto some = newPluginHost(std::vector<PluginRegistration>{
      {nullptr, {"/skipped"}}, {std::make_shared<NamedPlugin>("a"), {"/a"}}, {std::make_shared<NamedPlugin>("b"), {}}});
  ASSERT_TRUE(some.has_value());
  ASSERT_EQ(some->host->Statuses().size(), 2u);
  EXPECT_EQ(some->registrations.size(), 2u);
  EXPECT_EQ(some->registrations.at("a").CloudPaths, std::vector<std::string>{"/a"});

  // The map alone would hide this clash by keeping one entry for "a"; the error shows that the
  // host was given both plugins.
  auto dup = newPluginHost(std::vector<PluginRegistration>{{std::make_shared<NamedPlugin>("a"), {}},
                                                           {std::make_shared<NamedPlugin>("a"), {}}});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "pluginhost: invalid or duplicate plugin name \"a\"");
}

TEST(PluginEnvironment, EachPluginSharesTheDataFolderAndKeepsItsOwnBackupsAndCloudPrefixes) {
  pluginEnvironment env;
  env.dataDir = "/srv/data";
  env.backupDir = "data/backups";
  env.driver = &sqlitedriver::Default();
  env.moduleVersion = "0.2.33";
  pluginRegistrations registrations;
  registrations["guests"] = {std::make_shared<NamedPlugin>("guests"), {"/api/v1/edge/guests"}};
  registrations["loyalty"] = {std::make_shared<NamedPlugin>("loyalty"), {"/api/v1/edge/loyalty"}};
  auto host_for = env.hostFor(registrations);

  edgeplugin::Host guests = host_for("guests");
  edgeplugin::Host loyalty = host_for("loyalty");
  EXPECT_EQ(guests.DataDir, "/srv/data");
  EXPECT_EQ(loyalty.DataDir, "/srv/data");
  // The backup folder is built by joining, so a relative setting stays relative: "data/backups",
  // then "plugins", then the name.
  EXPECT_EQ(guests.BackupDir, "data/backups/plugins/guests");
  EXPECT_EQ(loyalty.BackupDir, "data/backups/plugins/loyalty");
  EXPECT_EQ(guests.SQLiteDriver, &sqlitedriver::Default());
  EXPECT_EQ(guests.ModuleVersion, "0.2.33");
  const std::string id = guests.NewID();
  // A UUID in text form has 32 hex digits and 4 hyphens. Index 14 is the first digit of the third
  // group, which holds the version.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '7');
  EXPECT_NE(guests.NewID(), id);
  EXPECT_GT(guests.Now().time_since_epoch().count(), 0);

  const Context ctx = Context::Background();
  edgeplugin::CloudResponse response;
  auto call = [&](edgeplugin::Host& host, std::string path) {
    return host.Cloud->Do(ctx, edgeplugin::CloudRequest{"GET", std::move(path), {}, ""}, response);
  };
  // Inside its prefixes a call reaches the cloud side, which a node that is not provisioned cannot use.
  EXPECT_TRUE(Is(testkit::RefusalOf(call(guests, "/api/v1/edge/guests/profiles")), edgeplugin::kErrCloudUnavailable));
  // The guests plugin is refused a path that belongs to the loyalty registration, although both
  // gateways come from the same environment.
  EXPECT_EQ(testkit::RefusalOf(call(guests, "/api/v1/edge/loyalty/x")).message(),
            "edgeplugin: cloud path is not allowed for plugin: /api/v1/edge/loyalty/x");
  // The first path lacks the leading slash; the other three start with the permitted prefix but
  // add a parent step, a query or a fragment, so a bare prefix comparison would let them through.
  for (std::string refused : {"api/v1/edge/guests", "/api/v1/edge/guests/../admin", "/api/v1/edge/guests?x=1",
                              "/api/v1/edge/guests#f"}) {
    EXPECT_TRUE(Is(testkit::RefusalOf(call(guests, refused)), edgeplugin::kErrCloudPathNotAllowed)) << refused;
  }
  // No registration has this name, so even a path that the guests plugin may call is refused.
  edgeplugin::Host stranger = host_for("stranger");
  EXPECT_TRUE(Is(testkit::RefusalOf(call(stranger, "/api/v1/edge/guests")), edgeplugin::kErrCloudPathNotAllowed));
}

}  // namespace norva::edgeruntime::plugins_test
