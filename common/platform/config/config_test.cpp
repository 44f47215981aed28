/*
 * Exercises the configuration source end to end through real files in temporary folders and real
 * environment variables. The look-up tests set file, environment and fallback to different values,
 * so each result shows which one was used. The load tests vary the path variable, the default path
 * and the file's text, and compare error prefixes and the missing-file kind. The save tests
 * compare the written bytes, permissions and folder listing, then load the file again or check
 * that a failed save changed nothing. Environment variables, the file-size limit and the signal
 * handler belong to the whole process, so tests that change them must not overlap with others in
 * the same process.
 */
#include "common/platform/config/config.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace norva::config::config_test {

using norva::testing::ReadFile;
using norva::testing::ScopedEnv;
using norva::testing::TempDir;
using norva::testing::WriteFile;

// Loads a file for tests that are not about loading. ASSERT macros cannot be used in a function
// that returns a value, so a failed load is recorded with ADD_FAILURE and an empty Source is
// returned; the caller then runs on, and its look-ups see only the environment and fallbacks.
Source MustLoadFile(const std::string& path) {
  auto source = LoadFile(path);
  if (!source) ADD_FAILURE() << source.error().message();
  return source.value_or(Source{});
}

// Names of the direct entries of a folder, subfolders included but not entered. Directory
// iteration has no fixed order, so the names are sorted to let callers compare them with an exact
// list, which is how a leftover temporary file would show up.
std::vector<std::string> FolderEntries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Permission bits only: the mask drops the file type and the set-id and sticky bits. A failed stat
// is recorded as a test failure and does not stop the caller.
unsigned FileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(ConfigLookup, FileWinsEvenWhenEmptyOrNullThenEnvironmentThenFallback) {
  TempDir dir;
  const std::string path = dir.File("settings.json");
  WriteFile(path, R"({"EMPTY": "", "NULLED": null, "PORT": "9090", "Mixed": "file"})");
  // The first three variables hold usable values that differ from the file's, so reading the
  // environment by mistake would change a result: EMPTY would turn true, NULLED would give 7 and
  // PORT 1234.
  ScopedEnv empty_env("EMPTY", "yes");
  ScopedEnv null_env("NULLED", "7");
  ScopedEnv port_env("PORT", "1234");
  ScopedEnv only_env("NORVA_CFG_TEST_ONLY_ENV", "  on  ");
  ScopedEnv blank_env("NORVA_CFG_TEST_SET_EMPTY", "");
  ScopedEnv absent_env("NORVA_CFG_TEST_ABSENT", std::nullopt);
  ScopedEnv upper_env("MIXED", "env");
  const Source source = MustLoadFile(path);

  // Present in the file, even empty or null: the environment and the fallback are not consulted.
  EXPECT_EQ(source.Get("EMPTY", "fallback"), "");
  EXPECT_EQ(source.Get("NULLED", "fallback"), "");
  EXPECT_FALSE(source.Bool("EMPTY", false));
  // The empty text is found but is no recognised word, so Bool returns the fallback. Asking with
  // both fallbacks shows that empty is not simply read as false.
  EXPECT_TRUE(source.Bool("EMPTY", true));
  // A JSON null is stored as empty text, which is not a positive integer, so the result is the
  // fallback 3 and not the environment's 7.
  EXPECT_EQ(source.Int("NULLED", 3), 3);
  EXPECT_EQ(source.Int("PORT", 1), 9090);

  // Absent from the file: a non-empty environment value, untrimmed, else the fallback.
  EXPECT_EQ(source.Get("NORVA_CFG_TEST_ONLY_ENV", "fallback"), "  on  ");
  // Get returned this same value with its blanks; Bool trims its own copy before matching the
  // word.
  EXPECT_TRUE(source.Bool("NORVA_CFG_TEST_ONLY_ENV", false));
  // An empty value counts as absent in the environment, whereas an empty value in the file counts
  // as found.
  EXPECT_EQ(source.Get("NORVA_CFG_TEST_SET_EMPTY", "fallback"), "fallback");
  EXPECT_EQ(source.Get("NORVA_CFG_TEST_ABSENT", "fallback"), "fallback");
  EXPECT_EQ(source.Int("NORVA_CFG_TEST_ABSENT", 25), 25);

  // Keys match exactly: "Mixed" in the file is not "MIXED".
  EXPECT_EQ(source.Get("MIXED", "fallback"), "env");
  EXPECT_EQ(source.Get("Mixed", "fallback"), "file");
}

TEST(ConfigLookup, EnvironmentIsReadAtEachLookUp) {
  const Source source;  // no file
  ScopedEnv env("NORVA_CFG_TEST_LATE", std::nullopt);
  EXPECT_EQ(source.Get("NORVA_CFG_TEST_LATE", "before"), "before");
  ::setenv("NORVA_CFG_TEST_LATE", "after", 1);
  // The Source existed before the variable was set, so this result is possible only if Get asks
  // the environment at the time of the call.
  EXPECT_EQ(source.Get("NORVA_CFG_TEST_LATE", "before"), "after");
}

TEST(ConfigLookup, BoolAndIntRules) {
  // Rows with a recognised word use the opposite fallback, so they cannot pass by falling back.
  // "enabled" and "2" appear with both fallbacks to show that unknown text gives the caller's
  // choice and not a fixed false.
  struct BoolCase {
    const char* value;
    bool fallback;
    bool want;
  } bool_cases[] = {
      {"1", false, true},     {"on", false, true},      {"ON", false, true},      {"Yes", false, true},
      {"TRUE", false, true},  {" true\t", false, true}, {"0", true, false},       {"no", true, false},
      {"Off", true, false},   {"FALSE", true, false},   {"enabled", false, false}, {"enabled", true, true},
      {"2", false, false},    {"2", true, true},        {"", true, true},          {"t", false, false},
  };
  for (const auto& c : bool_cases) {
    // Source{} has no file, so the value under test can come only from the environment.
    ScopedEnv env("NORVA_CFG_TEST_BOOL", c.value);
    EXPECT_EQ(Source{}.Bool("NORVA_CFG_TEST_BOOL", c.fallback), c.want) << '"' << c.value << '"';
  }

  // No accepted row equals the fallback 99, so 99 always means the text was refused. The whole
  // text must be a decimal number ("12abc" and "0x10" fail), and zero and negatives are refused.
  // 9223372036854775807 is the largest int64; one more gives the fallback, not a clamped value.
  struct IntCase {
    const char* value;
    std::int64_t want;
  } int_cases[] = {
      {"25", 25},          {" 25 ", 25},        {"+7", 7},          {"0", 99},
      {"-5", 99},          {"12abc", 99},       {"", 99},           {"1.5", 99},
      {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", 99}, {"0x10", 99},
  };
  for (const auto& c : int_cases) {
    ScopedEnv env("NORVA_CFG_TEST_INT", c.value);
    EXPECT_EQ(Source{}.Int("NORVA_CFG_TEST_INT", 99), c.want) << '"' << c.value << '"';
  }
}

// Numbers pass through a double and come out as the shortest digits that read back as the same
// double, never with an exponent. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it
// becomes 9007199254740992. 18446744073709551615 rounds to 2^64, whose shortest digits are
// 18446744073709552, padded with three zeros. A large identifier therefore keeps its digits only
// when stored as a JSON string.
TEST(ConfigFile, MemberValuesBecomeText) {
  struct Case {
    const char* json;
    std::string want;
  } cases[] = {
      {"8080", "8080"},
      {"2.5", "2.5"},
      {"0.5", "0.5"},
      {"1.0", "1"},
      {"-12.75", "-12.75"},
      {"0.1", "0.1"},
      {"1e21", "1" + std::string(21, '0')},
      {"1e20", "1" + std::string(20, '0')},
      {"1E-7", "0.0000001"},
      {"-0.0", "-0"},
      {"9007199254740993", "9007199254740992"},         // through a double
      {"18446744073709551615", "18446744073709552000"},  // beyond 64-bit signed
      {"1.7976931348623157e308", "17976931348623157" + std::string(292, '0')},
      {"5e-324", "0." + std::string(323, '0') + "5"},
      {"123456789012345678901", "123456789012345680000"},
      {"0.000001", "0.000001"},
      {"-1e-10", "-0.0000000001"},
      {"true", "true"},
      {"false", "false"},
      {"null", ""},
      {R"(" spaced \u0041 ")", " spaced A "},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.File("values.json");
    WriteFile(path, std::string(R"({"K": )") + c.json + "}");
    auto source = LoadFile(path);
    // Stops the test at the first row that fails to load, because reading through source is valid
    // only when it holds a value; a wrong text below lets the remaining rows run.
    ASSERT_TRUE(source.has_value()) << c.json << ": " << source.error().message();
    EXPECT_EQ(source->Get("K", "absent"), c.want) << c.json;
  }
}

// The existing and the missing file swap places between the variable and the default path, so each
// outcome tells which of the two was used.
TEST(ConfigLoad, PathVariableAndDefaultPath) {
  TempDir dir;
  const std::string existing = dir.File("present.json");
  WriteFile(existing, R"({"POS_HTTP_ADDR": ":9000"})");
  const std::string missing = dir.File("missing.json");

  {
    // No variable and no file at the default path: an empty source, no error.
    ScopedEnv env("NORVA_CFG_TEST_PATH", std::nullopt);
    auto source = Load("NORVA_CFG_TEST_PATH", missing);
    ASSERT_TRUE(source.has_value()) << source.error().message();
    EXPECT_EQ(source->Path(), "");
    EXPECT_EQ(source->Get("POS_HTTP_ADDR", ":8080"), ":8080");
  }
  {
    // A variable of blanks counts as unset: the default path is read.
    ScopedEnv env("NORVA_CFG_TEST_PATH", " \t ");
    auto source = Load("NORVA_CFG_TEST_PATH", existing);
    ASSERT_TRUE(source.has_value()) << source.error().message();
    EXPECT_EQ(source->Path(), existing);
    EXPECT_EQ(source->Get("POS_HTTP_ADDR", ":8080"), ":9000");
  }
  {
    // The variable, trimmed, wins over the default path.
    ScopedEnv env("NORVA_CFG_TEST_PATH", "  " + existing + "  ");
    auto source = Load("NORVA_CFG_TEST_PATH", missing);
    ASSERT_TRUE(source.has_value()) << source.error().message();
    // Success alone would prove little, since a missing default also loads without error; the path
    // shows that the variable's file was read and that its blanks were trimmed.
    EXPECT_EQ(source->Path(), existing);
  }
  {
    // A missing file named by the variable is an error: the exemption is for the default path only.
    ScopedEnv env("NORVA_CFG_TEST_PATH", missing);
    // The default path holds a good file here, so quietly falling back to it would show up as a
    // success.
    auto source = Load("NORVA_CFG_TEST_PATH", existing);
    ASSERT_FALSE(source.has_value());
    // rfind with position 0 tests for a prefix. The text after it is the system's own reason and
    // is left open.
    EXPECT_EQ(source.error().message().rfind("load config file " + missing + ": open " + missing + ": ", 0), 0u)
        << source.error().message();
    // The error kind must survive the prefixes added to the message, since callers test the kind
    // and not the text.
    EXPECT_TRUE(Is(source.error(), kErrNotExist));
  }
  {
    // A blank default path with no variable: nothing to read.
    ScopedEnv env("NORVA_CFG_TEST_PATH", std::nullopt);
    auto source = Load("NORVA_CFG_TEST_PATH", "   ");
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->Path(), "");
  }
}

// Every file here is given as the default path, so the leniency shown to a missing default must
// not extend to a file that exists but cannot be used. An empty file is among the errors.
TEST(ConfigLoad, BrokenFilesFailEvenAtTheDefaultPath) {
  TempDir dir;
  ScopedEnv env("NORVA_CFG_TEST_PATH", std::nullopt);
  struct Case {
    const char* text;
    const char* cause;  // expected cause message, or "" for the JSON reader's own message
  } cases[] = {
      {R"({"A": {"nested": 1}, "B": "x"})", "unsupported config value for A"},
      {R"({"LIST": [1, 2]})", "unsupported config value for LIST"},
      {R"([1, 2])", "json: cannot unmarshal array into value of type map"},
      {R"("text")", "json: cannot unmarshal string into value of type map"},
      {"", ""},
      {R"({"A": 1} trailing)", ""},
      {R"({"A": 1,})", ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir.File("broken.json");
    WriteFile(path, c.text);
    auto source = Load("NORVA_CFG_TEST_PATH", path);
    ASSERT_FALSE(source.has_value()) << c.text;
    const std::string prefix = "load config file " + path + ": ";
    ASSERT_EQ(source.error().message().rfind(prefix, 0), 0u) << source.error().message();
    // Rows without a fixed cause come from the JSON reader, so only the prefix is checked for
    // them.
    if (*c.cause != '\0') {
      EXPECT_EQ(source.error().message(), prefix + c.cause);
    }
    EXPECT_FALSE(Is(source.error(), kErrNotExist));
  }

  // A folder where the file should be: a read failure, not a missing file.
  auto folder = Load("NORVA_CFG_TEST_PATH", dir.path().string());
  ASSERT_FALSE(folder.has_value());
  EXPECT_FALSE(Is(folder.error(), kErrNotExist));
}

// A top-level null is accepted as an object without members, unlike an array or a string. Path
// still names the file, which sets this result apart from a missing default file.
TEST(ConfigLoad, FileHoldingNullHasNoValues) {
  TempDir dir;
  const std::string path = dir.File("null.json");
  WriteFile(path, " null ");
  auto source = LoadFile(path);
  ASSERT_TRUE(source.has_value()) << source.error().message();
  EXPECT_EQ(source->Path(), path);
  ScopedEnv env("NORVA_CFG_TEST_KEY", std::nullopt);
  EXPECT_EQ(source->Get("NORVA_CFG_TEST_KEY", "d"), "d");
}

// LoadFile has no default path, so a missing file is always an error here. The message holds the
// path without its surrounding blanks, which shows that trimming comes before the message is
// built.
TEST(ConfigLoadFile, RequiresAPathAndReportsFailures) {
  auto blank = LoadFile("  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "load config file: path is required");

  TempDir dir;
  const std::string missing = dir.File("missing.json");
  auto absent = LoadFile(" " + missing + " ");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message().rfind("load config file " + missing + ": ", 0), 0u) << absent.error().message();
  EXPECT_TRUE(Is(absent.error(), kErrNotExist));
}

TEST(ConfigSave, CreatesAMissingFile) {
  TempDir dir;
  const std::string path = dir.File("Norva.Edge.Backend.json");
  ASSERT_TRUE(SaveValues(path, {{"POS_SYNC_SENDER_ENABLED", true},
                                {"POS_CLOUD_SYNC_URL", "https://cloud.example.com/sync?a=1&b=<2>"}}));
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"POS_CLOUD_SYNC_URL\": \"https://cloud.example.com/sync?a=1\\u0026b=\\u003c2\\u003e\",\n"
            "  \"POS_SYNC_SENDER_ENABLED\": true\n"
            "}");
  EXPECT_EQ(FileMode(path), 0600u);
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"Norva.Edge.Backend.json"});

  const Source reloaded = MustLoadFile(path);
  EXPECT_EQ(reloaded.Get("POS_CLOUD_SYNC_URL", ""), "https://cloud.example.com/sync?a=1&b=<2>");
  EXPECT_TRUE(reloaded.Bool("POS_SYNC_SENDER_ENABLED", false));

  // A loaded source keeps its values; the next load sees the saved ones.
  ASSERT_TRUE(SaveValues(path, {{"POS_CLOUD_SYNC_URL", "https://other.example.com"}}));
  EXPECT_EQ(reloaded.Get("POS_CLOUD_SYNC_URL", ""), "https://cloud.example.com/sync?a=1&b=<2>");
  EXPECT_EQ(MustLoadFile(path).Get("POS_CLOUD_SYNC_URL", ""), "https://other.example.com");
}

TEST(ConfigSave, MergesIntoAnExistingFile) {
  TempDir dir;
  const std::string path = dir.File("settings.json");
  // The rows sit around the limits of number formatting: from 1e21 up and below 0.000001 an
  // exponent is used, so W and M stay plain while HUGE and TINY do not. This differs from Get,
  // which never shows an exponent.
  WriteFile(path,
            R"({"Z": 1.0, "B": {"n": [1, 2.50, {}], "e": []}, "A": "keep", "BIG": 9007199254740993,)"
            R"( "TINY": 1e-7, "HUGE": 1e21, "P": "old", "N": null, "L": 12345678.5, "W": 123456789012345678901,)"
            R"( "M": 0.000001, "S": -2.5e-300, "X": 1.7976931348623157e308})");
  ::chmod(path.c_str(), 0644);

  // P replaces an old member and the rest are added. NEG is given as an int64 and keeps every
  // digit, while BIG, already in the file, goes through a double and drops from ...993 to ...992.
  ASSERT_TRUE(SaveValues(path, {{"P", "new"}, {"I", 42}, {"D", 0.25}, {"NEG", std::int64_t{-9007199254740993}}}));
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"A\": \"keep\",\n"
            "  \"B\": {\n"
            "    \"e\": [],\n"
            "    \"n\": [\n"
            "      1,\n"
            "      2.5,\n"
            "      {}\n"
            "    ]\n"
            "  },\n"
            "  \"BIG\": 9007199254740992,\n"
            "  \"D\": 0.25,\n"
            "  \"HUGE\": 1e+21,\n"
            "  \"I\": 42,\n"
            "  \"L\": 12345678.5,\n"
            "  \"M\": 0.000001,\n"
            "  \"N\": null,\n"
            "  \"NEG\": -9007199254740993,\n"
            "  \"P\": \"new\",\n"
            "  \"S\": -2.5e-300,\n"
            "  \"TINY\": 1e-7,\n"
            "  \"W\": 123456789012345680000,\n"
            "  \"X\": 1.7976931348623157e+308,\n"
            "  \"Z\": 1\n"
            "}");
  // The file was set to 0644 before the save, so 0600 shows that the old permissions are not
  // carried over.
  EXPECT_EQ(FileMode(path), 0600u);
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(ConfigSave, NothingToDo) {
  TempDir dir;
  const std::string path = dir.File("settings.json");
  ASSERT_TRUE(SaveValues(path, {}));
  ASSERT_TRUE(SaveValues("   ", {{"A", "x"}}));
  EXPECT_TRUE(FolderEntries(dir.path()).empty());

  // Compact text on purpose: a save that rewrote the file would add line breaks and indentation
  // even with the same members.
  WriteFile(path, "{\"A\":1}");
  ASSERT_TRUE(SaveValues(path, {}));
  EXPECT_EQ(ReadFile(path), "{\"A\":1}");
}

// As when loading, null counts as an object without members, so the save succeeds and the result
// is a normal object.
TEST(ConfigSave, FileHoldingNullIsSavedOverAsAnObject) {
  TempDir dir;
  const std::string path = dir.File("settings.json");
  WriteFile(path, "null");
  ASSERT_TRUE(SaveValues(path, {{"A", "x"}}));
  EXPECT_EQ(ReadFile(path), "{\n  \"A\": \"x\"\n}");
}

TEST(ConfigSave, FailuresLeaveTheFileAsItWas) {
  TempDir dir;
  const std::string path = dir.File("settings.json");
  // The first three rows fail while the old text is parsed, the last two while the merged object
  // is encoded, because JSON has no form for NaN or infinity. Both steps must finish before the
  // target is touched. An empty file is a parse error here, although a missing one is accepted.
  struct Case {
    const char* old_text;
    Values values;
    std::string prefix;  // the message starts with it
    std::string whole;   // the whole message, when fixed
  } cases[] = {
      {"", {{"A", "x"}}, "parse config file " + path + ": ", ""},
      {"{\"A\": ", {{"A", "x"}}, "parse config file " + path + ": ", ""},
      {"[1]", {{"A", "x"}}, "", "parse config file " + path + ": json: cannot unmarshal array into value of type map"},
      {"{\"A\": 1}", {{"N", std::nan("")}}, "", "encode config file " + path + ": json: unsupported value: NaN"},
      {"{\"A\": 1}", {{"N", -HUGE_VAL}}, "", "encode config file " + path + ": json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.old_text);
    auto saved = SaveValues(path, c.values);
    ASSERT_FALSE(saved.has_value()) << c.old_text;
    if (!c.whole.empty()) {
      EXPECT_EQ(saved.error().message(), c.whole);
    }
    // Needs no condition: rows that fix the whole message leave the prefix empty, and an empty
    // prefix matches at position 0.
    EXPECT_EQ(saved.error().message().rfind(c.prefix, 0), 0u) << saved.error().message();
    EXPECT_EQ(ReadFile(path), c.old_text);
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"settings.json"});
  }

  // A folder in place of the file cannot be read.
  const std::string folder = dir.File("folder.json");
  std::filesystem::create_directory(folder);
  auto unreadable = SaveValues(folder, {{"A", "x"}});
  ASSERT_FALSE(unreadable.has_value());
  // The prefix says "read", so the save stopped before it tried to write anything.
  EXPECT_EQ(unreadable.error().message().rfind("read config file " + folder + ": ", 0), 0u)
      << unreadable.error().message();
}

// A missing old file is no error in itself, so the save gets as far as writing and fails there, as
// the "write" prefix shows.
TEST(ConfigSave, DoesNotCreateTheFolder) {
  TempDir dir;
  const std::string path = dir.File("absent/settings.json");
  auto saved = SaveValues(path, {{"A", "x"}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message().rfind("write config file " + path + ": ", 0), 0u) << saved.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
}

// A write that fails half-way (the file-size limit stops it after a few bytes) must leave the old
// file whole and no temporary file behind.
TEST(ConfigSave, WriteFailingHalfWayKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.File("settings.json");
  const std::string old_text = R"({"POS_HTTP_ADDR": ":8080", "TOKEN": "secret"})";
  WriteFile(path, old_text);

  struct rlimit saved_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  struct rlimit small = saved_limit;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without extra rights. The old file must be written before this point, as it is
  // longer than 16 bytes.
  small.rlim_cur = 16;  // fewer bytes than the new text
  // Writing past the limit raises SIGXFSZ, which by default ends the process. While it is ignored,
  // the write returns an error that SaveValues can report, so this must come before the limit is
  // lowered.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = SaveValues(path, {{"POS_CLOUD_SYNC_URL", "https://cloud.example.com"}});
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  // The limit is raised before the handler returns, so the signal is never live under the small
  // limit. Both come before the assertions: a failing ASSERT leaves the test at once and would
  // keep the limit in force for later tests and output files.
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message().rfind("write config file " + path + ": ", 0), 0u) << saved.error().message();
  // Comparing the text shows that the short write did not go to the target itself, and the listing
  // below shows that the partial temporary file was removed.
  EXPECT_EQ(ReadFile(path), old_text);
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"settings.json"});
}

}  // namespace norva::config::config_test
