/*
 * Pins down the command-line grammar of FlagSet and the text of its listing. Both tests bind the
 * same four flags to a Line through Make. The first feeds argument lists to the set and compares
 * the outcome, the message, the values written into the Line and the leftover arguments; the
 * second compares the listing as one whole string.
 */
#include "common/platform/dbtool/flags.h"

#include <gtest/gtest.h>

namespace norva::dbtool::flags_test {

struct Line {
  std::string db = "unset";
  std::string module = "pos-backend";
  bool force = false;
  bool vacuum = false;
};

// The set writes through these pointers when it parses, so the Line has to outlive it. The db text
// is cleared before registration, which is why a case without -db expects an empty text and not
// "unset".
FlagSet Make(Line& l) {
  FlagSet f("tool");
  l.db = "";
  f.String("db", &l.db, "путь");
  f.String("backup-module", &l.module, "module");
  f.Bool("force", &l.force, "force");
  f.Bool("vacuum", &l.vacuum, "vacuum");
  return f;
}

TEST(FlagSetTest, ParsesTheFormsTheToolsAccept) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message;
    std::string db;
    bool force;
    std::vector<std::string> rest;
  };
  using O = FlagSet::Outcome;
  const std::vector<Case> cases = {
      {{"-db", "a.db"}, O::kOk, "", "a.db", false, {}},
      {{"--db=x"}, O::kOk, "", "x", false, {}},
      {{"-db="}, O::kOk, "", "", false, {}},
      {{"-db", "-force"}, O::kOk, "", "-force", false, {}},  // a text flag takes the next argument whatever it is
      {{"-force", "-db", "a"}, O::kOk, "", "a", true, {}},
      {{"--force=false", "-db", "a"}, O::kOk, "", "a", false, {}},
      {{"-force=T"}, O::kOk, "", "", true, {}},
      {{"-force=yes"}, O::kError, "invalid boolean value \"yes\" for -force: parse error", "", false, {}},
      {{"-db", "a", "stop", "-nosuch"}, O::kOk, "", "a", false, {"stop", "-nosuch"}},
      {{"-", "-db", "a"}, O::kOk, "", "", false, {"-", "-db", "a"}},
      {{"--", "-db", "a"}, O::kOk, "", "", false, {"-db", "a"}},
      {{"-nosuch"}, O::kError, "flag provided but not defined: -nosuch", "", false, {}},
      {{"-db"}, O::kError, "flag needs an argument: -db", "", false, {}},
      {{"---db"}, O::kError, "bad flag syntax: ---db", "", false, {}},
      {{"-=x"}, O::kError, "bad flag syntax: -=x", "", false, {}},
      {{"-h"}, O::kHelp, "", "", false, {}},
      {{"--help", "-nosuch"}, O::kHelp, "", "", false, {}},
  };
  for (const Case& c : cases) {
    Line l;
    FlagSet f = Make(l);
    FlagSet::Parsed p = f.Parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << label;
    EXPECT_EQ(p.message, c.message) << label;
    // After an error or a help request the values are not compared, so the last three columns of
    // those rows carry no expectation.
    if (c.outcome != O::kOk) continue;
    EXPECT_EQ(l.db, c.db) << label;
    EXPECT_EQ(l.force, c.force) << label;
    EXPECT_EQ(p.rest, c.rest) << label;
  }
}

TEST(FlagSetTest, ListingIsSortedAndShowsTheTextDefault) {
  Line l;
  FlagSet f = Make(l);
  // backup-module is registered after db yet listed first; an empty text default, as for db, and a
  // false switch print no default.
  EXPECT_EQ(f.Usage(),
            "Usage of tool:\n"
            "  -backup-module string\n    \tmodule (default \"pos-backend\")\n"
            "  -db string\n    \tпуть\n"
            "  -force\n    \tforce\n"
            "  -vacuum\n    \tvacuum\n");
}

}  // namespace norva::dbtool::flags_test
