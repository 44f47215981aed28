/*
 * Exercises the release identity functions through their public interface: field checks, headers,
 * the identity of a build, version grammar and ordering, and the JSON text. Tables that damage an
 * identity or a header list begin with a valid one and change one thing per case, so an unexpected
 * result points at that change. The header tests write the list first and then read it back, which
 * ties the writing and reading sides to the same names and forms. Refusals are checked by outcome
 * and in several tests by message text as well.
 */
#include "common/platform/releasecompat/releasecompat.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/refusal.h"

namespace norva::releasecompat::releasecompat_test {

// The third group begins with 7 and the fourth with b, as a UUIDv7 requires. The refused UUIDs in
// the field table differ from this value in just the version digit, the variant digit or the
// letter case.
constexpr char kRelease[] = "01890a5d-ac96-774b-bcce-b302099a8057";
// Sixteen, sixteen and eight digits make the 40 that a commit needs, so dropping one character is
// enough to make it invalid.
constexpr char kCommit[] = "0123456789abcdef0123456789abcdef01234567";

Identity Valid() {
  return Identity{.ReleaseID = kRelease,
                  .ProductVersion = "1.4.0",
                  .ComponentVersion = "0.2.33",
                  .SourceCommit = kCommit,
                  .Protocol = 2};
}

// A function that returns a value cannot use the ASSERT macros, which return without one, so a
// failure here is recorded and the test goes on with the list as it is.
HeaderList HeadersOf(const Identity& identity) {
  HeaderList headers;
  EXPECT_TRUE(SetHeaders(identity, headers));
  return headers;
}

TEST(ReleaseIdentity, ValidateChecksEveryField) {
  // The limits are tested from both sides. Protocol 65535 passes and 65536 does not; "1.4.0+" is 6
  // characters, so 122 more give the accepted 128 and 123 more give the refused 129.
  struct Case {
    const char* name;
    // A lambda without captures converts to a plain function pointer, so a case can work on
    // nothing but the identity it is given.
    void (*change)(Identity&);
    bool valid;
  } cases[] = {
      {"valid", [](Identity&) {}, true},
      {"pre-release and build", [](Identity& i) { i.ProductVersion = "1.4.0-rc.1+build.7"; }, true},
      {"protocol 65535", [](Identity& i) { i.Protocol = 65535; }, true},
      {"version 4 uuid", [](Identity& i) { i.ReleaseID = "01890a5d-ac96-474b-bcce-b302099a8057"; }, false},
      {"upper-case uuid", [](Identity& i) { i.ReleaseID = "01890A5D-AC96-774B-BCCE-B302099A8057"; }, false},
      {"bad variant", [](Identity& i) { i.ReleaseID = "01890a5d-ac96-774b-ccce-b302099a8057"; }, false},
      {"short commit", [](Identity& i) { i.SourceCommit.pop_back(); }, false},
      {"upper-case commit", [](Identity& i) { i.SourceCommit[0] = 'A'; }, false},
      {"protocol 0", [](Identity& i) { i.Protocol = 0; }, false},
      {"protocol 65536", [](Identity& i) { i.Protocol = 65536; }, false},
      {"two-part version", [](Identity& i) { i.ComponentVersion = "0.2"; }, false},
      {"leading zero", [](Identity& i) { i.ProductVersion = "01.4.0"; }, false},
      {"leading zero in pre-release", [](Identity& i) { i.ProductVersion = "1.4.0-01"; }, false},
      {"empty pre-release part", [](Identity& i) { i.ProductVersion = "1.4.0-rc..1"; }, false},
      {"129 characters", [](Identity& i) { i.ProductVersion = "1.4.0+" + std::string(123, 'a'); }, false},
      {"128 characters", [](Identity& i) { i.ProductVersion = "1.4.0+" + std::string(122, 'a'); }, true},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one case's change cannot carry over into the next.
    Identity identity = Valid();
    c.change(identity);
    EXPECT_EQ(Validate(identity).has_value(), c.valid) << c.name;
  }
}

TEST(ReleaseIdentity, HeadersRoundTripAndEachMustOccurOnce) {
  const Identity identity = Valid();
  const HeaderList headers = HeadersOf(identity);
  ASSERT_EQ(headers.size(), 5u);
  // The cases below address headers by position, 0 for the release id and 4 for the protocol, and
  // so depend on the order in which SetHeaders writes them.
  EXPECT_EQ(headers[4], (std::pair<std::string, std::string>{"X-Norva-Exchange-Protocol", "2"}));
  auto read = ReadHeaders(headers);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->ReleaseID, kRelease);
  EXPECT_EQ(read->Protocol, 2);

  struct Case {
    const char* name;
    void (*change)(HeaderList&);
    bool valid;
  } cases[] = {
      {"names in another case", [](HeaderList& h) { h[0].first = "x-norva-release-id"; }, true},
      {"one missing", [](HeaderList& h) { h.pop_back(); }, false},
      {"one twice", [](HeaderList& h) { h.push_back(h[1]); }, false},
      {"protocol with a sign", [](HeaderList& h) { h[4].second = "+2"; }, false},
      {"protocol with a leading zero", [](HeaderList& h) { h[4].second = "02"; }, false},
      {"protocol with blanks", [](HeaderList& h) { h[4].second = " 2"; }, false},
      {"protocol out of range", [](HeaderList& h) { h[4].second = "70000"; }, false},
      {"invalid release id", [](HeaderList& h) { h[0].second = "release"; }, false},
  };
  for (const Case& c : cases) {
    // A copy for each case leaves the well-formed list intact for the next one.
    HeaderList changed = headers;
    c.change(changed);
    auto r = ReadHeaders(changed);
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), "release identity is invalid") << c.name;
    }
  }
  // One header is enough, in any letter case and whatever its value, while sharing the "X-Norva-"
  // prefix is not.
  EXPECT_TRUE(HasIdentityHeaders({{"x-norva-source-commit", "x"}}));
  EXPECT_FALSE(HasIdentityHeaders({{"X-Norva-Edge-Update-Command", "x"}}));
}

TEST(ReleaseIdentity, CurrentOfABuild) {
  // No release id and no product version: no identity, and nothing is checked.
  auto none = CurrentOf(Build{.SourceCommit = "unknown", .Modified = true}, "0.2.33", 2);
  // The unknown commit and the modified tree would each be refused if they were checked, so
  // success here shows that the checks are skipped for a build without an identity.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->configured);

  // The build has no component version or protocol of its own; both come from the arguments, which
  // is why the expectations below look for the passed "0.2.33" and 3.
  const Build release{.ReleaseID = kRelease, .ProductVersion = "1.4.0", .SourceCommit = kCommit};
  auto current = CurrentOf(release, "0.2.33", 3);
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->configured);
  EXPECT_EQ(current->identity.ComponentVersion, "0.2.33");
  EXPECT_EQ(current->identity.Protocol, 3);

  Build modified = release;
  modified.Modified = true;
  EXPECT_EQ(testkit::RefusalOf(CurrentOf(modified, "0.2.33", 3)).message(), "release identity is invalid");
  Build bad_commit = release;
  bad_commit.SourceCommit = "unknown";
  EXPECT_FALSE(CurrentOf(bad_commit, "0.2.33", 3));
}

TEST(ReleaseIdentity, VersionGrammar) {
  struct Case {
    std::string version;
    bool valid;
  } cases[] = {
      {"1.2.3", true},         {"0.0.0", true},    {"1.2.3-rc.1+build.5", true},
      {"1.2.3-0", true},       {"01.2.3", false},  {"1.2", false},
      {"1.2.3.4", false},      {"1.2.3-01", false}, {"1.2.3-", false},
      {"1.2.3+", false},       {"1.2.3-rc..1", false}, {"v1.2.3", false},
      {"1.2.3+" + std::string(123, 'a'), false},  // 129 characters
      {"1.2.3+" + std::string(122, 'a'), true},   // 128 characters
  };
  for (const Case& c : cases) {
    Identity identity = Valid();
    identity.ComponentVersion = c.version;
    EXPECT_EQ(Validate(identity).has_value(), c.valid) << c.version;
    // Validate and CompareVersions have to agree on each version, including the 128-character
    // limit, so a change to the grammar must reach both.
    EXPECT_EQ(CompareVersions(c.version, "1.2.3").has_value(), c.valid) << c.version;
  }
}

TEST(ReleaseIdentity, VersionPrecedence) {
  // Each version ranks below the next one.
  const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",            "1.9.0",         "1.10.0",           "10.0.0"};
  // Neighbours are compared in both directions, which makes 11 pairs from the 12 versions. Numeric
  // parts must compare as numbers: as text, "beta.11" would rank below "beta.2" and "1.10.0" below
  // "1.9.0".
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_EQ(*CompareVersions(ordered[i], ordered[i + 1]), -1) << ordered[i];
    EXPECT_EQ(*CompareVersions(ordered[i + 1], ordered[i]), 1) << ordered[i];
  }
  EXPECT_EQ(*CompareVersions("1.0.0+build.1", "1.0.0+build.2"), 0);
  EXPECT_EQ(testkit::RefusalOf(CompareVersions("1.0", "1.0.0")).message(), "release identity is invalid");
}

TEST(ReleaseIdentity, ProtocolHeaderText) {
  // "065535" has a value within the range and is refused for its leading zero alone, whereas "0"
  // and "65536" are well-formed numbers outside 1 to 65535.
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {{"065535", false}, {"0", false}, {"65536", false}, {"65535", true}, {"1", true}};
  for (const Case& c : cases) {
    HeaderList headers = HeadersOf(Valid());
    headers[4].second = c.text;
    EXPECT_EQ(ReadHeaders(headers).has_value(), c.valid) << c.text;
  }
}

TEST(ReleaseIdentity, SetHeadersReplacesValuesOfTheSameNames) {
  HeaderList headers = {{"x-norva-release-id", "old"}, {"Accept", "application/json"}};
  ASSERT_TRUE(SetHeaders(Valid(), headers));
  // The old release id goes although its name is in lower case, leaving Accept, and five headers
  // are added: 1 + 5 = 6. Had the old value stayed, ReadHeaders would have found the name twice
  // and refused.
  ASSERT_EQ(headers.size(), 6u);
  EXPECT_EQ(headers[0].first, "Accept");
  auto read = ReadHeaders(headers);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ReleaseID, kRelease);
  Identity invalid = Valid();
  invalid.Protocol = 0;
  HeaderList untouched = {{"X-Norva-Release-ID", "old"}};
  EXPECT_FALSE(SetHeaders(invalid, untouched));
  // The identity is refused before the list is changed, so the caller still has its earlier
  // header.
  EXPECT_EQ(untouched.size(), 1u);
}

TEST(ReleaseIdentity, WriteInfo) {
  const Build release{.ReleaseID = kRelease, .ProductVersion = "1.4.0", .SourceCommit = kCommit};
  std::ostringstream out;
  ASSERT_TRUE(WriteInfoOf(out, release, "0.2.33", 2));
  // The whole text is compared, which pins the order of the members, the protocol as a number
  // without quotes and the closing line feed.
  EXPECT_EQ(out.str(), std::string("{\"release_id\":\"") + kRelease +
                           "\",\"product_version\":\"1.4.0\",\"component_version\":\"0.2.33\",\"source_commit\":\"" +
                           kCommit + "\",\"protocol_version\":2}\n");
  // A build without an identity is refused here although CurrentOf accepts it as not configured,
  // because there would be nothing to write.
  struct Case {
    const char* name;
    Build build;
  } refused[] = {
      {"no identity", Build{.SourceCommit = kCommit}},
      {"modified tree", Build{.ReleaseID = kRelease, .ProductVersion = "1.4.0", .SourceCommit = kCommit, .Modified = true}},
      {"unknown revision", Build{.ReleaseID = kRelease, .ProductVersion = "1.4.0", .SourceCommit = "unknown"}},
  };
  for (const Case& c : refused) {
    std::ostringstream none;
    Status s = WriteInfoOf(none, c.build, "0.2.33", 2);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), "release identity is invalid") << c.name;
    EXPECT_EQ(none.str(), "") << c.name;
  }
}

}  // namespace norva::releasecompat::releasecompat_test
