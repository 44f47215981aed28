/*
 * Checks the precedence rules of Compose with made-up stamps and release values, then that Current
 * gives the same merge of what this build really recorded, and last the JSON form of Info.
 */
#include "common/platform/buildinfo/buildinfo.h"

#include <regex>

#include <gtest/gtest.h>

#include "common/platform/buildinfo/stamp.h"
#include "common/platform/json/codec.h"

namespace norva::buildinfo::buildinfo_test {

// Compares field by field without stopping, so one run reports every field that differs.
void ExpectInfo(const Info& got, const std::string& revision, const std::string& time, bool modified) {
  EXPECT_EQ(got.Revision, revision);
  EXPECT_EQ(got.Time, time);
  EXPECT_EQ(got.Modified, modified);
}

TEST(BuildInfo, WithoutStampOrReleaseValuesNothingIsKnown) {
  ExpectInfo(Compose(std::nullopt, {}), "unknown", "unknown", false);
}

TEST(BuildInfo, ReleaseValuesTakePrecedenceOverTheStamp) {
  // Differs from the stamp's run of ones, so the result shows which source supplied the revision.
  const std::string commit(40, 'a');
  const VcsStamp stamp{.Revision = "1111111111111111111111111111111111111111", .Time = "2026-01-02T03:04:05Z",
                       .Modified = "true"};
  // An empty release value means "not given": with only a release time, Revision and the true flag
  // still come from the stamp. The flag must be exactly "true", so "TRUE" and "yes" both read as
  // false.
  struct Case {
    const char* name;
    std::optional<VcsStamp> stamp;
    ReleaseValues release;
    Info want;
  } cases[] = {
      {"stamp only", stamp, {}, {stamp.Revision, stamp.Time, true}},
      {"stamp clean", VcsStamp{stamp.Revision, stamp.Time, "false"}, {}, {stamp.Revision, stamp.Time, false}},
      {"stamp flag is exact", VcsStamp{stamp.Revision, stamp.Time, "TRUE"}, {}, {stamp.Revision, stamp.Time, false}},
      {"full release", stamp, {commit, "2026-10-22T06:15:45.0000000Z", "false"},
       {commit, "2026-10-22T06:15:45.0000000Z", false}},
      {"release time only", stamp, {"", "2026-10-22T06:15:45.0000000Z", ""},
       {stamp.Revision, "2026-10-22T06:15:45.0000000Z", true}},
      {"release modified other text", stamp, {"", "", "yes"}, {stamp.Revision, stamp.Time, false}},
      {"release without stamp", std::nullopt, {commit, "", "true"}, {commit, "unknown", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectInfo(Compose(c.stamp, c.release), c.want.Revision, c.want.Time, c.want.Modified);
  }
}

// What the build recorded: the stamp is absent outside a git checkout, otherwise well-formed.
TEST(BuildInfo, CurrentReflectsWhatTheBuildRecorded) {
  // The expected values are composed from the same records instead of written out, so the test
  // holds whether or not a stamp exists.
  const auto stamp = RecordedVcsStamp();
  const auto release = RecordedReleaseValues();
  const Info current = Current();
  ExpectInfo(current, Compose(stamp, release).Revision, Compose(stamp, release).Time, Compose(stamp, release).Modified);
  if (stamp) {
    // A git commit id has 40 hexadecimal digits with SHA-1 and 64 with SHA-256.
    EXPECT_TRUE(std::regex_match(stamp->Revision, std::regex("[0-9a-f]{40}([0-9a-f]{24})?"))) << stamp->Revision;
    EXPECT_TRUE(std::regex_match(stamp->Time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << stamp->Time;
    EXPECT_TRUE(stamp->Modified == "true" || stamp->Modified == "false") << stamp->Modified;
  }
}

TEST(BuildInfo, JsonKeys) {
  // The keys must appear in the order in which NORVA_JSON_RECORD lists them.
  EXPECT_EQ(json::EncodeText(Info{"abc", "unknown", false}), R"({"revision":"abc","time":"unknown","modified":false})");
}

}  // namespace norva::buildinfo::buildinfo_test
