/*
 * Exercises the attachment of the guests plugin by running a plugin host over fake plugins. Opened
 * registers one plugin and opens it, attachGuestPlugin turns the resulting host and registrations
 * into a guarded directory and an order resolver, and the tests call those two. The fake directory
 * is the object behind the guard, so its call counter tells whether a call got past the guard, and
 * its programmed profile or error is what the resolver has to translate. The plugin's state is
 * changed through the host, by letting Open or Run throw.
 */
#include "backend/edgeruntime/guests_attachment.h"

#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/json/codec.h"
#include "testing/refusal.h"

namespace norva::edgeruntime::guests_attachment_test {

// A directory that counts its calls and answers Get with a programmed result.
class FakeDirectory final : public guestsport::Directory {
 public:
  Result<guestsport::Profile> AddAddress(const Context&, std::string_view, std::int64_t,
                                         const guestsport::AddressInput&) override {
    return Called(guestsport::Profile{});
  }
  Result<guestsport::Profile> AddContact(const Context&, std::string_view, std::int64_t,
                                         const guestsport::ContactInput&) override {
    return Called(guestsport::Profile{});
  }
  Result<guestsport::Profile> Create(const Context&, const guestsport::CreateProfile&) override {
    return Called(guestsport::Profile{});
  }
  Result<guestsport::Profile> Get(const Context&, std::string_view id) override {
    ++calls;
    // A programmed error wins over the profile and stays in force until a test replaces it.
    if (get_error) return Fail(*get_error);
    guestsport::Profile p = profile;
    // The id goes into a copy, so the programmed profile stays as the test left it and the answer
    // shows which id was asked for.
    p.ID = std::string(id);
    return p;
  }
  Result<guestsport::SearchPage> Search(const Context&, const guestsport::SearchQuery&) override {
    ++calls;
    return guestsport::SearchPage{{}, "next"};
  }
  guestsport::Status Status(const Context&) override {
    ++calls;
    guestsport::Status s;
    // These values differ from the disabled record, so a status that slipped past the guard would
    // show up in the encoded text.
    s.Mode = "edge_replica";
    s.State = "ready";
    return s;
  }
  Result<guestsport::Profile> UpdateDisplayName(const Context&, std::string_view, std::int64_t,
                                                const std::optional<std::string>&) override {
    return Called(guestsport::Profile{});
  }
  Result<guestsport::VisitPage> Visits(const Context&, std::string_view, int, int) override {
    return Called(guestsport::VisitPage{});
  }

  // Calls that reached the plugin; a call refused by the guard leaves the number unchanged.
  int calls = 0;
  guestsport::Profile profile;
  std::optional<Error> get_error;

 private:
  // Counts the call before handing the value back, so operations whose result no test reads still
  // show in the counter.
  template <class T>
  Result<T> Called(T value) {
    ++calls;
    return value;
  }
};

// A guests plugin that offers the fake directory; its Open and Run can be made to throw.
class FakeGuestsPlugin final : public edgeplugin::Plugin, public guestsport::Provider {
 public:
  explicit FakeGuestsPlugin(bool open_throws = false, bool run_throws = false)
      : open_throws_(open_throws), run_throws_(run_throws) {}
  std::string Name() const override { return "guests"; }
  norva::Status Open(const Context&, const edgeplugin::Host&) override {
    // The test calls OpenAll without a try block, so it relies on the host to catch this and keep
    // the plugin from becoming ready.
    if (open_throws_) throw std::runtime_error("no database");
    return Ok();
  }
  void Run(const Context&) override {
    if (run_throws_) throw std::runtime_error("sync crashed");
  }
  norva::Status Close() override { return Ok(); }
  std::shared_ptr<guestsport::Directory> GuestDirectory() override { return directory; }

  // Public and shared, so a test can program and count on the same object the plugin hands to the
  // core.
  std::shared_ptr<FakeDirectory> directory = std::make_shared<FakeDirectory>();

 private:
  bool open_throws_, run_throws_;
};

// A plugin named "guests" that offers no directory.
class PlainGuestsPlugin final : public edgeplugin::Plugin {
 public:
  std::string Name() const override { return "guests"; }
  norva::Status Open(const Context&, const edgeplugin::Host&) override { return Ok(); }
  void Run(const Context&) override {}
  norva::Status Close() override { return Ok(); }
};

// Swaps the default logger for a capturing one during each test and builds the opened host the
// tests start from.
class GuestsAttachmentTest : public ::testing::Test {
 protected:
  // Quiets the host's records.
  void SetUp() override { previous_ = logging::SetDefault(logging::NewJSONLogger(capture_, logging::kLevelInfo)); }
  // Puts the earlier logger back, since the default is process-wide and later tests would
  // otherwise log into this fixture's capture.
  void TearDown() override { logging::SetDefault(previous_); }

  // The opened host, or nothing (and a failure) when it cannot be made; callers assert on it.
  std::optional<pluginHostSetup> Opened(std::shared_ptr<edgeplugin::Plugin> plugin) {
    auto setup = newPluginHost(std::vector<PluginRegistration>{{std::move(plugin), {"/api/v1/edge/guests"}}});
    EXPECT_TRUE(setup.has_value()) << setup.error().message();
    if (!setup) return std::nullopt;
    // The fakes ignore the host value they are given, so an empty one is enough to open them.
    setup->host->OpenAll(Context::Background(), [](std::string_view) { return edgeplugin::Host{}; });
    return *setup;
  }

  std::shared_ptr<logging::CaptureWriter> capture_ = std::make_shared<logging::CaptureWriter>();
  std::shared_ptr<logging::Logger> previous_;
};

// Covers two separate reasons for attaching nothing: a directory is on offer but Open threw, and
// Open succeeded but the plugin is no guestsport::Provider.
TEST_F(GuestsAttachmentTest, NothingIsAttachedUnlessTheReadyPluginOffersADirectory) {
  auto failed = Opened(std::make_shared<FakeGuestsPlugin>(/*open_throws=*/true));
  ASSERT_TRUE(failed.has_value());
  guestAttachment none = attachGuestPlugin(failed->host, failed->registrations);
  EXPECT_FALSE(none.Guests);
  EXPECT_FALSE(none.OrderResolver);

  auto plain = Opened(std::make_shared<PlainGuestsPlugin>());
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(attachGuestPlugin(plain->host, plain->registrations).Guests);
}

TEST_F(GuestsAttachmentTest, TheGuardFollowsThePluginStateOnEveryCall) {
  // Only Run throws, so the plugin opens normally, is attached while ready, and can fail later
  // within the same test.
  auto plugin = std::make_shared<FakeGuestsPlugin>(false, /*run_throws=*/true);
  auto setup = Opened(plugin);
  ASSERT_TRUE(setup.has_value());
  guestAttachment attached = attachGuestPlugin(setup->host, setup->registrations);
  ASSERT_TRUE(attached.Guests);
  ASSERT_TRUE(attached.OrderResolver);

  auto page = attached.Guests->Search(Context::Background(), {"anna", "", 10});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->NextAfter, "next");
  EXPECT_EQ(plugin->directory->calls, 1);

  // The plugin's background work fails: from then on the plugin is not called.
  setup->host->RunAll([](const std::string&, pluginhost::RunFunc run) { run(Context::Background()); });
  // The launcher passed to RunAll calls each run function directly on this thread, so the failure
  // has been recorded by now and no waiting is needed.
  ASSERT_EQ(setup->host->State("guests"), "failed");
  const Context ctx = Context::Background();
  std::vector<Error> errors;
  // The seven operations that return a Result are gathered here; Status has no error to return and
  // is checked on its own below.
  errors.push_back(testkit::RefusalOf(attached.Guests->Search(ctx, {})));
  errors.push_back(testkit::RefusalOf(attached.Guests->Get(ctx, "g1")));
  errors.push_back(testkit::RefusalOf(attached.Guests->Visits(ctx, "g1", 0, 0)));
  errors.push_back(testkit::RefusalOf(attached.Guests->Create(ctx, {})));
  errors.push_back(testkit::RefusalOf(attached.Guests->UpdateDisplayName(ctx, "g1", 1, "Anna")));
  errors.push_back(testkit::RefusalOf(attached.Guests->AddContact(ctx, "g1", 1, {})));
  errors.push_back(testkit::RefusalOf(attached.Guests->AddAddress(ctx, "g1", 1, {})));
  for (const Error& e : errors) {
    EXPECT_TRUE(Is(e, guestsport::kErrGuestsUnavailable));
    EXPECT_EQ(e.message(), "guestsport: guests unavailable");
  }
  EXPECT_EQ(json::EncodeText(attached.Guests->Status(ctx)),
            R"({"mode":"unknown","state":"disabled","profile_count":0,"pending_changes":0,"last_error_code":"GUESTS_UNAVAILABLE"})");
  // Still the single Search made before the failure: neither the seven refused operations nor
  // Status reached the fake.
  EXPECT_EQ(plugin->directory->calls, 1);
  // The resolver works over the guarded directory, so it meets the guard's refusal and turns the
  // guestsport kind into the domainerror kind.
  EXPECT_TRUE(Is(testkit::RefusalOf(attached.OrderResolver->ResolveGuestForOrder(ctx, "g1")),
                 domainerror::kErrGuestsUnavailable));
}

TEST_F(GuestsAttachmentTest, OrderResolutionMapsThePluginErrors) {
  auto plugin = std::make_shared<FakeGuestsPlugin>();
  auto setup = Opened(plugin);
  ASSERT_TRUE(setup.has_value());
  guestAttachment attached = attachGuestPlugin(setup->host, setup->registrations);
  ASSERT_TRUE(attached.OrderResolver);
  const Context ctx = Context::Background();

  plugin->directory->profile.DisplayName = "Anna";
  auto named = attached.OrderResolver->ResolveGuestForOrder(ctx, "g1");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->ID, "g1");
  EXPECT_EQ(named->DisplayName, "Anna");

  // An absent name must come out as an empty string, not as an error.
  plugin->directory->profile.DisplayName.reset();
  auto unnamed = attached.OrderResolver->ResolveGuestForOrder(ctx, "g2");
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ(unnamed->DisplayName, "");

  // Get still succeeds here; it is the resolver that turns the tombstone mark into "not found".
  plugin->directory->profile.Tombstoned = true;
  EXPECT_TRUE(
      Is(testkit::RefusalOf(attached.OrderResolver->ResolveGuestForOrder(ctx, "g3")), domainerror::kErrNotFound));
  plugin->directory->profile.Tombstoned = false;

  // The wrapped entries check that a kind is recognised beneath added detail. The last two have no
  // counterpart of their own among the shared kinds and fall back to "guests unavailable".
  struct Case {
    Error from;
    const ErrorKind& want;
  } cases[] = {
      {Wrap(guestsport::kErrGuestNotFound, "g4"), domainerror::kErrNotFound},
      {Wrap(guestsport::kErrGuestsCloudUnavailable, Error::New("timeout")), domainerror::kErrGuestsCloudUnavailable},
      {Error(guestsport::kErrGuestsUnavailable), domainerror::kErrGuestsUnavailable},
      {Error(guestsport::kErrInvalidGuestData), domainerror::kErrGuestsUnavailable},
      {Error::New("disk full"), domainerror::kErrGuestsUnavailable},
  };
  for (const Case& c : cases) {
    plugin->directory->get_error = c.from;
    auto r = attached.OrderResolver->ResolveGuestForOrder(ctx, "g4");
    // Must stop the test on success, because error() may only be read from a failed result.
    ASSERT_FALSE(r.has_value()) << c.from.message();
    EXPECT_TRUE(Is(r.error(), c.want)) << c.from.message() << " -> " << r.error().message();
  }
}

}  // namespace norva::edgeruntime::guests_attachment_test
