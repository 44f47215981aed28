#include "backend/platform/logging/logging.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace norva::logging::logging_test {

using OrderedJson = nlohmann::ordered_json;

const Context kCtx = Context::Background();

// A writer that always fails, standing in for a broken output.
class BrokenWriter final : public Writer {
 public:
  explicit BrokenWriter(std::string why) : why_(std::move(why)) {}
  Status Write(std::string_view) override {
    ++attempts;
    return Fail(Error::New(why_));
  }
  int attempts = 0;

 private:
  std::string why_;
};

// 2026-12-15T03:17:27.5Z
Time FixedTime() {
  using namespace std::chrono;
  return Time{sys_days{year{2026} / 12 / 15} + hours(3) + minutes(17) + seconds(27) + milliseconds(500)};
}

OrderedJson ParseLine(const std::string& line) { return OrderedJson::parse(line); }

std::vector<std::string> Keys(const OrderedJson& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The key=value pairs after time and level of one text line, as written.
std::string TextTail(const std::string& line) {
  static const std::regex kHead(R"(^time=\S+ level=\S+ ?)");
  return std::regex_replace(line, kHead, "");
}

struct ProcessLoggerFixture : ::testing::Test {
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  std::shared_ptr<CaptureWriter> file = std::make_shared<CaptureWriter>();
  std::shared_ptr<Logger> logger = NewProcessLogger(out, file, kLevelInfo);
};

TEST(LoggingLevels, ParseLevel) {
  constexpr Level kUnnamed = 3;
  struct Case {
    const char* text;
    Level want;
  } cases[] = {
      {" warning ", kLevelWarn}, {"WARN", kLevelWarn}, {"Trace", kLevelTrace}, {"debug", kLevelDebug},
      {"INFO", kLevelInfo},      {"error\n", kLevelError}, {"verbose", kUnnamed}, {"", kUnnamed},
      {"   ", kUnnamed},         {"WARN ING", kUnnamed},    {"4", kUnnamed},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text, kUnnamed), c.want) << '"' << c.text << '"';
  EXPECT_EQ(ParseLevel("verbose", kLevelInfo), kLevelInfo);
}

TEST(LoggingLevels, NamesBetweenNamedPoints) {
  struct Case {
    Level level;
    const char* name;
  } cases[] = {
      {-100, "TRACE"}, {-10, "TRACE"}, {-8, "TRACE"}, {-7, "DEBUG"}, {-6, "DEBUG"}, {-4, "DEBUG"}, {-3, "INFO"},
      {0, "INFO"},     {1, "WARN"},    {2, "WARN"},   {4, "WARN"},   {5, "ERROR"}, {6, "ERROR"}, {8, "ERROR"},
      {100, "ERROR"},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelName(c.level), c.name) << c.level;

  // Both outputs write the name, not the number.
  auto out = std::make_shared<CaptureWriter>();
  auto file = std::make_shared<CaptureWriter>();
  auto logger = NewProcessLogger(out, file, -100);
  logger->Log(kCtx, 2, "between");
  logger->Log(kCtx, -10, "below");
  ASSERT_EQ(out->Lines().size(), 2u);
  EXPECT_EQ(ParseLine(out->Lines()[0])["level"], "WARN");
  EXPECT_EQ(ParseLine(out->Lines()[1])["level"], "TRACE");
  EXPECT_NE(file->Lines()[0].find(" level=WARN "), std::string::npos) << file->Lines()[0];
  EXPECT_NE(file->Lines()[1].find(" level=TRACE "), std::string::npos) << file->Lines()[1];
}

TEST(LoggingMask, MaskID) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "0190a1b2..."},
      {"abc", "abc"},
      {"  0190a1b2  ", "0190a1b2"},
      {"0190a1b2c", "0190a1b2..."},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskID(c.id), c.want) << '"' << c.id << '"';
}

TEST(LoggingJSON, RecordLayoutAndValueTypes) {
  auto out = std::make_shared<CaptureWriter>();
  auto handler = NewJSONHandler(out, kLevelInfo);
  Record record{FixedTime(), kLevelWarn, "order <saved> & \"sent\"\n",
                {{"status", 404},
                 {"count", std::uint64_t{18446744073709551615u}},
                 {"ratio", 0.25},
                 {"big", 1e21},
                 {"ok", false},
                 {"error", Wrap("load order", Error::New("disk \"full\""))},
                 {"at", FixedTime()},
                 {"nothing", nullptr},
                 {"empty", ""},
                 {"bad_utf8", "a\xff"}}};
  ASSERT_TRUE(handler->Handle(kCtx, record));
  const std::string line = out->Text();
  ASSERT_EQ(line.back(), '\n');
  ASSERT_EQ(out->Lines().size(), 1u);

  OrderedJson j = ParseLine(out->Lines()[0]);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"time", "level", "msg", "status", "count", "ratio", "big", "ok",
                                               "error", "at", "nothing", "empty", "bad_utf8"}));
  // Local offset, trailing zeros of the fraction dropped.
  EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                               std::regex(R"(2026-12-1[456]T\d\d:\d\d:27\.5(Z|[+-]\d\d:\d\d))")))
      << j["time"];
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["msg"], "order <saved> & \"sent\"\n");
  EXPECT_EQ(j["status"], 404);
  EXPECT_EQ(j["count"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(j["ratio"], 0.25);
  EXPECT_EQ(j["big"], 1e21);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"], "load order: disk \"full\"");
  EXPECT_EQ(j["at"], "2026-12-15T03:17:27.5Z");
  EXPECT_TRUE(j["nothing"].is_null());
  EXPECT_EQ(j["empty"], "");
  EXPECT_EQ(j["bad_utf8"], "a\xef\xbf\xbd");
  EXPECT_NE(line.find(R"("big":1e+21)"), std::string::npos) << line;
}

TEST(LoggingText, QuotingRules) {
  struct Case {
    const char* value;
    const char* written;
  } cases[] = {
      {"plain", "plain"},
      {"pos.startup", "pos.startup"},
      {"a\\b", "a\\b"},  // a backslash alone does not need quotes
      {"Борщ", "Борщ"},
      {"two words", R"("two words")"},
      {"k=v", R"("k=v")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {"bell\x07", R"("bell\a")"},
      {"esc\x1b", R"("esc\x1b")"},
      {"del\x7f", R"("del\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},     // no-break space is not printable
      {"zw\xe2\x80\x8bsp", R"("zw\u200bsp")"},  // format character
  };
  auto file = std::make_shared<CaptureWriter>();
  auto handler = NewTextHandler(file, kLevelInfo, true);
  for (const auto& c : cases) {
    ASSERT_TRUE(handler->Handle(kCtx, Record{FixedTime(), kLevelInfo, "m", {{"v", c.value}}}));
    EXPECT_EQ(TextTail(file->Lines().back()), std::string("msg=m v=") + c.written) << c.value;
  }
}

// String values in JSON lines, byte for byte: runs of plain ASCII as they stand, the escapes, U+2028
// and U+2029 escaped, invalid UTF-8 replaced; and every ASCII byte in one value.
TEST(LoggingJSON, StringEscapesByteForByte) {
  std::string every_ascii;
  std::string every_ascii_written = "\"";
  for (int b = 0; b < 0x80; ++b) {
    every_ascii += static_cast<char>(b);
    switch (b) {
      case '"': every_ascii_written += "\\\""; break;
      case '\\': every_ascii_written += "\\\\"; break;
      case '\n': every_ascii_written += "\\n"; break;
      case '\r': every_ascii_written += "\\r"; break;
      case '\t': every_ascii_written += "\\t"; break;
      default:
        if (b < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", b);
          every_ascii_written += escape;
        } else {
          every_ascii_written += static_cast<char>(b);
        }
    }
  }
  every_ascii_written += '"';
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"<b> & 'q'", R"("<b> & 'q'")"},
      {"Борщ \"x\"", R"("Борщ \"x\"")"},
      {"end\\", R"("end\\")"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", R"("a\u2028b\u2029c")"},
      {"bad\xff\xc3(x", "\"bad\\ufffd\\ufffd(x\""},
      {"emoji \xf0\x9f\x8d\xb2!", "\"emoji \xf0\x9f\x8d\xb2!\""},
      {every_ascii, every_ascii_written},
  };
  auto out = std::make_shared<CaptureWriter>();
  auto handler = NewJSONHandler(out, kLevelInfo);
  for (const auto& c : cases) {
    ASSERT_TRUE(handler->Handle(kCtx, Record{FixedTime(), kLevelInfo, "m", {{"v", c.value}}}));
    const std::string line = out->Lines().back();
    const std::string tail = line.substr(line.find(",\"msg\":"));
    EXPECT_EQ(tail, ",\"msg\":\"m\",\"v\":" + c.written + "}") << c.value;
  }
}

// Every ASCII byte in a text value: quoted exactly when it is a control, the space, DEL, '=' or '"'.
TEST(LoggingText, EveryASCIIByteQuotedOnlyWhenItMustBe) {
  auto file = std::make_shared<CaptureWriter>();
  auto handler = NewTextHandler(file, kLevelInfo, true);
  for (int b = 1; b < 0x80; ++b) {
    const std::string value = std::string("a") + static_cast<char>(b) + "b";
    ASSERT_TRUE(handler->Handle(kCtx, Record{FixedTime(), kLevelInfo, "m", {{"v", value}}}));
    const bool quoted = b <= 0x20 || b == 0x7f || b == '=' || b == '"';
    const std::string tail = TextTail(file->Lines().back());
    EXPECT_EQ(tail.substr(0, 10) == "msg=m v=\"a", quoted) << b << ": " << tail;
    if (!quoted) {
      EXPECT_EQ(tail, "msg=m v=" + value) << b;
    }
  }
}

// Record times are written in the machine's offset, also on consecutive seconds across a change of
// that offset (the outputs keep the offset of the last second they converted).
TEST(LoggingTime, RecordTimesFollowTheLocalOffsetAcrossAChange) {
  std::optional<std::string> old_tz;
  if (const char* tz = std::getenv("TZ")) old_tz = tz;
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  // 2024-03-10T07:00:00Z: New York moves from -05:00 to -04:00.
  const Time change{std::chrono::seconds(1710054000)};
  for (const Time t : {change - std::chrono::milliseconds(1500), change - std::chrono::milliseconds(250), change,
                       change + std::chrono::nanoseconds(123456789), change + std::chrono::hours(1)}) {
    auto text = std::make_shared<CaptureWriter>();
    auto json = std::make_shared<CaptureWriter>();
    const Record record{t, kLevelInfo, "tick", {}};
    ASSERT_TRUE(NewTextHandler(text, kLevelInfo, true)->Handle(Context::Background(), record));
    ASSERT_TRUE(NewJSONHandler(json, kLevelInfo)->Handle(Context::Background(), record));
    EXPECT_EQ(text->Text().substr(0, text->Text().find(' ')), "time=" + FormatRFC3339Local(t, 3));
    EXPECT_EQ(nlohmann::json::parse(json->Text())["time"], FormatRFC3339Local(t, -1));
  }
  if (old_tz) {
    ::setenv("TZ", old_tz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(LoggingText, RecordLayoutDropsBlankAttributes) {
  auto file = std::make_shared<CaptureWriter>();
  auto handler = NewTextHandler(file, kLevelInfo, true);
  Record record{FixedTime(), kLevelError, "printer offline",
                {{"empty", ""},
                 {"blank", " \t "},
                 {"none", nullptr},
                 {"zero", 0},
                 {"off", false},
                 {"ratio", 1e6},
                 {"small", 123456.5},
                 {"error", Error::New("dial tcp: refused")},
                 {"at", FixedTime()},
                 {"key with space", "x"}}};
  ASSERT_TRUE(handler->Handle(kCtx, record));
  const std::string line = file->Lines().at(0);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(time=2026-12-1[456]T\d\d:\d\d:27\.500(Z|[+-]\d\d:\d\d) .*)")))
      << line;
  EXPECT_EQ(TextTail(line),
            R"(msg="printer offline" zero=0 off=false ratio=1e+06 small=123456.5 error="dial tcp: refused" )"
            R"(at=2026-12-15T03:17:27.500Z "key with space"=x)");

  // Without the blank rule the same values are all written.
  auto plain = std::make_shared<CaptureWriter>();
  ASSERT_TRUE(NewTextHandler(plain, kLevelInfo, false)
                  ->Handle(kCtx, Record{FixedTime(), kLevelInfo, "", {{"empty", ""}, {"none", nullptr}}}));
  EXPECT_EQ(TextTail(plain->Lines().at(0)), R"(msg="" empty="" none=<nil>)");
}

TEST_F(ProcessLoggerFixture, LevelThresholdAppliesToBothOutputs) {
  logger->Log(kCtx, kLevelTrace, "trace");
  logger->Log(kCtx, kLevelDebug, "debug");
  EXPECT_TRUE(out->Lines().empty());
  EXPECT_TRUE(file->Lines().empty());
  EXPECT_FALSE(logger->Enabled(kCtx, kLevelDebug));

  auto verbose_out = std::make_shared<CaptureWriter>();
  auto verbose_file = std::make_shared<CaptureWriter>();
  auto verbose = NewProcessLogger(verbose_out, verbose_file, kLevelTrace);
  verbose->Log(kCtx, kLevelTrace, "trace");
  ASSERT_EQ(verbose_out->Lines().size(), 1u);
  ASSERT_EQ(verbose_file->Lines().size(), 1u);
  EXPECT_EQ(ParseLine(verbose_out->Lines()[0])["msg"], "trace");
  EXPECT_EQ(TextTail(verbose_file->Lines()[0]), "msg=trace");
}

TEST_F(ProcessLoggerFixture, EmptyStandardFieldsAreWrittenInJSONOnly) {
  Log(kCtx, logger.get(), kLevelInfo, "sync tick", {{"pending", 3}}, LogFields{});
  OrderedJson j = ParseLine(out->Lines().at(0));
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"time", "level", "msg", "operation", "action", "result", "error_code",
                                               "request_id", "node_device_id", "client_device_id", "session_id",
                                               "actor_employee_id", "pending"}));
  for (const char* key : {"operation", "action", "result", "error_code", "request_id", "node_device_id",
                          "client_device_id", "session_id", "actor_employee_id"}) {
    EXPECT_EQ(j[key], "") << key;
  }
  EXPECT_EQ(TextTail(file->Lines().at(0)), R"(msg="sync tick" pending=3)");
}

TEST_F(ProcessLoggerFixture, StandardFieldsAreTrimmedAndMasked) {
  LogFields fields{.Operation = " pos.order.add_line ",
                   .Action = "add",
                   .Result = "completed\n",
                   .ErrorCode = " ",
                   .RequestID = " req-0190a1b2c3d4 ",
                   .NodeDeviceID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
                   .ClientDeviceID = " pos-01 ",
                   .SessionID = "0190ffff-0000-7000-8000-000000000000",
                   .ActorEmployeeID = "0190eeee-0000-7000-8000-000000000000"};
  Log(kCtx, logger.get(), kLevelWarn, "order line add completed", {{"line_count", 2}}, fields);
  OrderedJson j = ParseLine(out->Lines().at(0));
  EXPECT_EQ(j["operation"], "pos.order.add_line");
  EXPECT_EQ(j["result"], "completed");
  EXPECT_EQ(j["error_code"], "");
  EXPECT_EQ(j["request_id"], "req-0190a1b2c3d4");  // trimmed, never masked
  EXPECT_EQ(j["node_device_id"], "0190a1b2...");
  EXPECT_EQ(j["client_device_id"], "pos-01");
  EXPECT_EQ(j["session_id"], "0190ffff...");
  EXPECT_EQ(j["actor_employee_id"], "0190eeee...");
  EXPECT_EQ(TextTail(file->Lines().at(0)),
            R"(msg="order line add completed" operation=pos.order.add_line action=add result=completed )"
            R"(request_id=req-0190a1b2c3d4 node_device_id=0190a1b2... client_device_id=pos-01 )"
            R"(session_id=0190ffff... actor_employee_id=0190eeee... line_count=2)");
}

TEST_F(ProcessLoggerFixture, LogDataPutsDataFieldsBetweenStandardFieldsAndCallerAttributes) {
  DataLogFields fields{LogFields{.Operation = "sync.outbox"}, " order ", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
                       "outbound "};
  LogData(kCtx, logger.get(), kLevelInfo, "outbox row written", {{"first", 1}, {"second", "two"}}, fields);
  OrderedJson j = ParseLine(out->Lines().at(0));
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"time", "level", "msg", "operation", "action", "result", "error_code",
                                               "request_id", "node_device_id", "client_device_id", "session_id",
                                               "actor_employee_id", "data_object", "data_object_id",
                                               "data_direction", "first", "second"}));
  EXPECT_EQ(j["data_object"], "order");
  EXPECT_EQ(j["data_object_id"], "0190a1b2...");
  EXPECT_EQ(j["data_direction"], "outbound");
}

TEST_F(ProcessLoggerFixture, BlankMessageHasNoMsgPairInText) {
  logger->Info(kCtx, "  ", {{"operation", "pos.startup"}});
  EXPECT_EQ(ParseLine(out->Lines().at(0))["msg"], "  ");
  EXPECT_EQ(TextTail(file->Lines().at(0)), "operation=pos.startup");
}

TEST(LoggingFanOut, FailingFileDoesNotStopStandardOutput) {
  auto out = std::make_shared<CaptureWriter>();
  auto full = FdWriter::OpenAppend("/dev/full");
  ASSERT_TRUE(full) << full.error().message();
  auto logger = NewProcessLogger(out, *full, kLevelInfo);
  logger->Error(kCtx, "database startup migration", {{"result", "failed"}});
  ASSERT_EQ(out->Lines().size(), 1u);
  EXPECT_EQ(ParseLine(out->Lines()[0])["msg"], "database startup migration");

  // The outputs' failures come back joined, one per line, and every output was tried.
  auto first = std::make_shared<BrokenWriter>("write a: no space left on device");
  auto second = std::make_shared<BrokenWriter>("write b: broken pipe");
  auto after = std::make_shared<CaptureWriter>();
  teeHandler tee({NewJSONHandler(first, kLevelInfo), NewTextHandler(second, kLevelInfo, true),
                  NewJSONHandler(after, kLevelInfo)});
  Status written = tee.Handle(kCtx, Record{FixedTime(), kLevelInfo, "x", {}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "write a: no space left on device\nwrite b: broken pipe");
  EXPECT_EQ(after->Lines().size(), 1u);
}

TEST(LoggingFanOut, OnlyEnabledOutputsReceiveTheRecord) {
  auto info = std::make_shared<CaptureWriter>();
  auto errors_only = std::make_shared<BrokenWriter>("must not be written");
  teeHandler tee({NewJSONHandler(info, kLevelInfo), NewTextHandler(errors_only, kLevelError, true)});
  EXPECT_TRUE(tee.Enabled(kCtx, kLevelInfo));
  EXPECT_FALSE(tee.Enabled(kCtx, kLevelDebug));
  EXPECT_TRUE(tee.Handle(kCtx, Record{FixedTime(), kLevelWarn, "w", {}}));
  EXPECT_EQ(errors_only->attempts, 0);
  EXPECT_EQ(info->Lines().size(), 1u);
}

TEST_F(ProcessLoggerFixture, DerivedOutputsCarryAttributesAndGroups) {
  auto worker = logger->With({{"worker", "print"}})->WithGroup("job")->With({{"id", "j1"}});
  worker->Info(kCtx, "claimed", {{"attempt", 2}, {"note", ""}});
  EXPECT_EQ(out->Lines().at(0).substr(out->Lines()[0].find(R"("msg")")),
            R"("msg":"claimed","worker":"print","job":{"id":"j1","attempt":2,"note":""}})");
  EXPECT_EQ(TextTail(file->Lines().at(0)), "msg=claimed worker=print job.id=j1 job.attempt=2");

  // A group that ends up empty is left out of JSON.
  logger->WithGroup("empty")->Info(kCtx, "bare");
  EXPECT_EQ(Keys(ParseLine(out->Lines().at(1))), (std::vector<std::string>{"time", "level", "msg"}));
  logger->WithGroup("outer")->WithGroup("inner")->Info(kCtx, "deep", {{"k", 1}});
  EXPECT_EQ(ParseLine(out->Lines().at(2))["outer"]["inner"]["k"], 1);
  EXPECT_EQ(TextTail(file->Lines().at(2)), "msg=deep outer.inner.k=1");
}

TEST(LoggingDefault, SetDefaultSwapsAndLogFallsBackToIt) {
  auto out = std::make_shared<CaptureWriter>();
  std::shared_ptr<Logger> json = NewJSONLogger(out, kLevelInfo);
  std::shared_ptr<Logger> initial = SetDefault(json);
  ASSERT_NE(initial, nullptr);
  EXPECT_EQ(Default(), json);

  Log(kCtx, nullptr, kLevelInfo, "through default", {}, LogFields{.Operation = "pos.startup"});
  ASSERT_EQ(out->Lines().size(), 1u);
  EXPECT_EQ(ParseLine(out->Lines()[0])["operation"], "pos.startup");

  EXPECT_EQ(SetDefault(initial), json);
  EXPECT_EQ(Default(), initial);
  Log(kCtx, nullptr, kLevelDebug, "after restore", {}, LogFields{});
  EXPECT_EQ(out->Lines().size(), 1u);

  // A null logger puts back the initial plain-text logger.
  SetDefault(NewJSONLogger(out, kLevelInfo));
  SetDefault(nullptr);
  EXPECT_EQ(Default(), initial);
}

// Every request asks for the default logger on every serving thread at once: a thread reads it
// from the shared slot only after a new one was installed, always sees the one installed before it
// asked, and keeps none alive that was replaced.
TEST(LoggingDefault, ThreadsReadTheSharedSlotOnlyAfterANewDefault) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 2000;
  constexpr int kPhases = 3;
  auto out = std::make_shared<CaptureWriter>();
  std::vector<std::shared_ptr<Logger>> loggers;
  for (int i = 0; i < kPhases; ++i) loggers.push_back(NewJSONLogger(out, kLevelInfo));

  std::mutex mu;
  std::condition_variable changed;
  int phase = -1;    // the phase the threads may run; set by this thread
  int finished = 0;  // phases finished, summed over the threads
  std::atomic<int> wrong{0};
  std::shared_ptr<Logger> want;  // written by this thread only while the threads wait
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int p = 0; p < kPhases; ++p) {
        {
          std::unique_lock lock(mu);
          changed.wait(lock, [&] { return phase >= p; });
        }
        for (int i = 0; i < kCalls; ++i) {
          if (Default() != want) ++wrong;
        }
        std::lock_guard lock(mu);
        ++finished;
        changed.notify_all();
      }
    });
  }
  // Installs the phase's logger, lets the threads run and waits for them; gives the slot reads.
  auto run_phase = [&](int p) {
    const std::uint64_t before = logger_internal::DefaultSlotReads();
    {
      std::lock_guard lock(mu);
      phase = p;
      changed.notify_all();
    }
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return finished == kThreads * (p + 1); }));
    return logger_internal::DefaultSlotReads() - before;
  };

  want = loggers[0];
  std::shared_ptr<Logger> initial = SetDefault(loggers[0]);
  // Each thread reads the slot once, not once a call (other tests' threads may add a few).
  EXPECT_LE(run_phase(0), std::uint64_t{2 * kThreads});

  // The replaced logger goes with its last user, while the threads that used it still live.
  EXPECT_EQ(SetDefault(loggers[1]), loggers[0]);
  want = loggers[1];
  std::weak_ptr<Logger> replaced = loggers[0];
  loggers[0].reset();
  EXPECT_TRUE(replaced.expired());
  EXPECT_LE(run_phase(1), std::uint64_t{2 * kThreads});

  // A new default is seen by every thread at its next call, though the one before still lives.
  EXPECT_EQ(SetDefault(loggers[2]), loggers[1]);
  want = loggers[2];
  EXPECT_LE(run_phase(2), std::uint64_t{2 * kThreads});
  EXPECT_EQ(wrong.load(), 0);
  for (auto& t : threads) t.join();
  SetDefault(initial);
}

TEST(LoggingFile, AppendsWholeLinesFromManyThreads) {
  testing::TempDir dir;
  const std::string path = dir.File("pos-edge.log");
  testing::WriteFile(path, "earlier line\n");
  auto file = FdWriter::OpenAppend(path);
  ASSERT_TRUE(file) << file.error().message();
  auto logger = NewProcessLogger(std::make_shared<CaptureWriter>(), *file, kLevelInfo);

  constexpr int kThreads = 6;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        logger->Info(kCtx, "tick", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'x')}});
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE((*file)->Close());

  std::string text = testing::ReadFile(path);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 1u + kThreads * kRecords);
  EXPECT_EQ(lines[0], "earlier line");
  static const std::regex kWhole(R"(time=\S+ level=INFO msg=tick thread=\d i=\d+ pad=x{300})");
  for (std::size_t i = 1; i < lines.size(); ++i) ASSERT_TRUE(std::regex_match(lines[i], kWhole)) << lines[i];

  EXPECT_FALSE((*file)->Write("late\n"));
}

TEST(LoggingFile, CreatesMissingFilePrivateToTheOwner) {
  testing::TempDir dir;
  const std::string path = dir.File("new.log");
  auto file = FdWriter::OpenAppend(path);
  ASSERT_TRUE(file) << file.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto missing_folder = FdWriter::OpenAppend(dir.File("no/such/folder/x.log"));
  ASSERT_FALSE(missing_folder);
  EXPECT_TRUE(missing_folder.error().message().starts_with("open " + dir.File("no/such/folder/x.log") + ": "))
      << missing_folder.error().message();
}

// ---- Log file bound ----

std::uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A flood of lines a hundred times the bound, through the process logger: the file and the one moved
// aside stay within the bound each, and the line written after the flood is the newest in the file.
TEST(LoggingRotatingFile, AFloodFarPastTheBoundLeavesTwoFilesWithinIt) {
  testing::TempDir dir;
  const std::string path = dir.File("pos-edge.log");
  constexpr std::uint64_t kBound = 64 << 10;
  auto file = RotatingFileWriter::Open(path, {.max_bytes = kBound});
  ASSERT_TRUE(file) << file.error().message();
  auto logger = NewProcessLogger(std::make_shared<CaptureWriter>(), *file, kLevelInfo);
  std::uint64_t written = 0;
  const std::string pad(300, 'x');
  for (int i = 0; written < 100 * kBound; ++i) {
    logger->Info(kCtx, "http request completed", {{"remote_ip", "192.168.1.50"}, {"i", i}, {"pad", pad}});
    written += 360;
  }
  logger->Info(kCtx, "http request completed", {{"remote_ip", "192.168.1.21"}, {"path", "/api/v1/orders"}});

  EXPECT_LE(FileSize(path), kBound);
  EXPECT_LE(FileSize((*file)->AsidePath()), kBound);
  EXPECT_GT(FileSize((*file)->AsidePath()), kBound / 2);  // the aside file is a full one
  EXPECT_GE((*file)->Rotations(), 90u);
  const std::string text = testing::ReadFile(path);
  ASSERT_TRUE(text.ends_with(" msg=\"http request completed\" remote_ip=192.168.1.21 path=/api/v1/orders\n")) << text.substr(text.size() - 200);
  // Whole lines only, in both files.
  for (const std::string& name : {path, (*file)->AsidePath()}) {
    const std::string content = testing::ReadFile(name);
    ASSERT_TRUE(content.starts_with("time=")) << name;
    ASSERT_TRUE(content.ends_with("\n")) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the file begun after a move is private too
  ASSERT_TRUE((*file)->Close());
  EXPECT_FALSE((*file)->Write("late\n"));
}

// logrotate's copytruncate empties the file under the writer: the writer counts from the emptied
// file, not from what it wrote, and does not move the new lines aside early. A line larger than the
// bound goes alone into a new file.
TEST(LoggingRotatingFile, SizeIsReadFromTheFileAfterAnOutsideTruncation) {
  testing::TempDir dir;
  const std::string path = dir.File("pos-edge.log");
  auto file = RotatingFileWriter::Open(path, {.max_bytes = 1000});
  ASSERT_TRUE(file) << file.error().message();
  const std::string line(99, 'a');
  for (int i = 0; i < 9; ++i) ASSERT_TRUE((*file)->Write(line + "\n"));
  ASSERT_EQ(FileSize(path), 900u);
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);  // what copytruncate does after its copy
  for (int i = 0; i < 9; ++i) ASSERT_TRUE((*file)->Write(line + "\n"));
  EXPECT_EQ(FileSize(path), 900u);
  EXPECT_EQ((*file)->Rotations(), 0u);
  ASSERT_TRUE((*file)->Write(line + "\n"));
  EXPECT_EQ(FileSize(path), 1000u);  // exactly at the bound is within it
  ASSERT_TRUE((*file)->Write("next\n"));
  EXPECT_EQ((*file)->Rotations(), 1u);
  EXPECT_EQ(testing::ReadFile(path), "next\n");
  EXPECT_EQ(FileSize((*file)->AsidePath()), 1000u);

  const std::string huge(1500, 'h');
  ASSERT_TRUE((*file)->Write(huge + "\n"));
  EXPECT_EQ(testing::ReadFile(path), huge + "\n");
  EXPECT_EQ(testing::ReadFile((*file)->AsidePath()), "next\n");
}

// A full file that cannot be moved aside (a folder stands in the way) is not written past its bound:
// the write fails, and the logger's other output still gets the record.
TEST(LoggingRotatingFile, AFileThatCannotBeMovedAsideIsNotWrittenPastTheBound) {
  testing::TempDir dir;
  const std::string path = dir.File("pos-edge.log");
  auto file = RotatingFileWriter::Open(path, {.max_bytes = 200});
  ASSERT_TRUE(file) << file.error().message();
  std::filesystem::create_directories((*file)->AsidePath() + "/occupied");
  ASSERT_TRUE((*file)->Write(std::string(150, 'a') + "\n"));
  Status refused = (*file)->Write(std::string(150, 'b') + "\n");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("rename " + path + ": ")) << refused.error().message();
  EXPECT_EQ(FileSize(path), 151u);

  auto out = std::make_shared<CaptureWriter>();
  NewProcessLogger(out, *file, kLevelInfo)->Info(kCtx, "still on standard output");
  EXPECT_EQ(out->Lines().size(), 1u);
  EXPECT_EQ(FileSize(path), 151u);
}

// ---- Line budget ----

// A clock the test moves.
struct ManualClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  LineBudget::Clock Fn() {
    return [this] { return now; };
  }
};

TEST(LoggingLineBudget, APeerPastItsBudgetIsCountedAndTheCountHandedOutOnceAfterTheWindow) {
  ManualClock clock;
  LineBudget budget({.lines_per_window = 5, .window = std::chrono::seconds(1), .max_keys = 16, .now = clock.Fn()});
  int written = 0;
  for (int i = 0; i < 10000; ++i) {
    auto decision = budget.Admit("192.168.1.50");
    written += decision.write ? 1 : 0;
    ASSERT_TRUE(decision.folded.empty());
  }
  EXPECT_EQ(written, 5);
  // Another peer in the same window keeps its own budget.
  EXPECT_TRUE(budget.Admit("192.168.1.21").write);

  clock.now += std::chrono::milliseconds(999);
  EXPECT_FALSE(budget.Admit("192.168.1.50").write);  // still the same window
  clock.now += std::chrono::milliseconds(1);
  auto next = budget.Admit("192.168.1.50");
  EXPECT_TRUE(next.write);
  // The other peer held nothing back: no summary for it.
  ASSERT_EQ(next.folded.size(), 1u);
  EXPECT_EQ(next.folded[0].key, "192.168.1.50");
  EXPECT_EQ(next.folded[0].count, 10000u - 5u + 1u);
  EXPECT_TRUE(budget.Admit("192.168.1.50").folded.empty());  // handed out once
}

// The first line of anyone after a window hands out the counts of every window that has ended, also
// of a peer that has gone quiet.
TEST(LoggingLineBudget, AnyLaterLineHandsOutTheCountsOfQuietPeers) {
  ManualClock clock;
  LineBudget budget({.lines_per_window = 1, .window = std::chrono::seconds(1), .max_keys = 16, .now = clock.Fn()});
  for (int i = 0; i < 4; ++i) (void)budget.Admit("10.0.0.1");
  for (int i = 0; i < 3; ++i) (void)budget.Admit("10.0.0.2");
  clock.now += std::chrono::seconds(2);
  auto decision = budget.Admit("10.0.0.3");
  EXPECT_TRUE(decision.write);
  std::map<std::string, std::uint64_t> folded;
  for (const auto& f : decision.folded) folded[f.key] += f.count;
  EXPECT_EQ(folded, (std::map<std::string, std::uint64_t>{{"10.0.0.1", 3}, {"10.0.0.2", 2}}));
  EXPECT_TRUE(budget.Admit("10.0.0.1").write);  // forgotten: a new window
}

// A peer whose window began after the last sweep, and ended before the next one, hands out its count
// with its own next line: the count is never lost between two sweeps.
TEST(LoggingLineBudget, APeersCountIsHandedOutWithItsNextLineBetweenTwoSweeps) {
  using std::chrono::milliseconds;
  ManualClock clock;
  LineBudget budget({.lines_per_window = 1, .window = std::chrono::seconds(1), .max_keys = 16, .now = clock.Fn()});
  EXPECT_TRUE(budget.Admit("10.0.0.1").write);  // sweeps at 0 ms
  clock.now += milliseconds(500);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(budget.Admit("10.0.0.2").write, i == 0);
  clock.now += milliseconds(700);
  // The sweep at 1,200 ms: the window of 10.0.0.2 (from 500 ms) has not ended yet.
  EXPECT_TRUE(budget.Admit("10.0.0.1").folded.empty());
  clock.now += milliseconds(400);
  auto decision = budget.Admit("10.0.0.2");  // at 1,600 ms, before the next sweep
  EXPECT_TRUE(decision.write);
  ASSERT_EQ(decision.folded.size(), 1u);
  EXPECT_EQ(decision.folded[0].key, "10.0.0.2");
  EXPECT_EQ(decision.folded[0].count, 2u);
  clock.now += milliseconds(1000);
  EXPECT_TRUE(budget.Admit("10.0.0.2").folded.empty());  // handed out once
}

// While the table is full, new peers share the budget of "*": inventing addresses buys no lines.
TEST(LoggingLineBudget, NewPeersPastTheTableShareOneBudget) {
  ManualClock clock;
  LineBudget budget({.lines_per_window = 2, .window = std::chrono::seconds(1), .max_keys = 2, .now = clock.Fn()});
  EXPECT_TRUE(budget.Admit("10.0.0.1").write);
  EXPECT_TRUE(budget.Admit("10.0.0.2").write);
  int written = 0;
  for (int i = 0; i < 100; ++i) written += budget.Admit("10.0.1." + std::to_string(i)).write ? 1 : 0;
  EXPECT_EQ(written, 2);
  EXPECT_TRUE(budget.Admit("10.0.0.1").write);  // a followed peer keeps its own
  clock.now += std::chrono::seconds(1);
  auto decision = budget.Admit("10.0.0.9");
  ASSERT_EQ(decision.folded.size(), 1u);
  EXPECT_EQ(decision.folded[0].key, "*");
  EXPECT_EQ(decision.folded[0].count, 98u);
}

// Many threads flooding one peer at once: exactly the budget is written, and every other line is in
// the count handed out afterwards.
TEST(LoggingLineBudget, ConcurrentFloodWritesExactlyTheBudgetAndCountsTheRest) {
  std::atomic<int> hours{1};
  LineBudget budget({.lines_per_window = 50,
                     .window = std::chrono::seconds(1),
                     .max_keys = 16,
                     .now = [&] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(hours.load()); }});
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLines; ++i) written += budget.Admit("192.168.1.50").write ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(written.load(), 50);
  ++hours;
  auto after = budget.Admit("192.168.1.50");
  ASSERT_EQ(after.folded.size(), 1u);
  EXPECT_EQ(after.folded[0].count, static_cast<std::uint64_t>(kThreads * kLines - 50));
}

// ---- Buffered writer ----

// An output that waits at a gate before taking each write, standing in for a stalled terminal.
class GatedWriter final : public Writer {
 public:
  Status Write(std::string_view line) override {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    text_.append(line);
    return Ok();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until a write is held at the gate.
  void AwaitWriter() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return entered_ > 0; });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  std::string text_;
};

BufferedWriter::OutputFactory JSONOutput() {
  return [](std::shared_ptr<Writer> w) { return NewJSONHandler(std::move(w), kLevelInfo); };
}

// While the output is stalled, writes return at once; the lines arrive in order, without a Flush,
// once it moves again.
TEST(LoggingBuffered, WritesDoNotWaitForAStalledOutputAndArriveInOrder) {
  auto gate = std::make_shared<GatedWriter>();
  BufferedWriter out(gate, JSONOutput(), {.capacity_bytes = 1 << 20, .flush_interval = std::chrono::milliseconds(10)});
  ASSERT_TRUE(out.Write("first\n"));
  gate->AwaitWriter();  // the writer's thread is held with the first line
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(out.Write("line " + std::to_string(i) + "\n"));
  EXPECT_EQ(gate->Text(), "");
  gate->Open();
  std::string expected = "first\n";
  for (int i = 0; i < 100; ++i) expected += "line " + std::to_string(i) + "\n";
  for (int waited = 0; gate->Text() != expected && waited < 5000; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(gate->Text(), expected);
  EXPECT_EQ(out.Dropped(), 0u);
}

// A full buffer drops the lines that do not fit, and says how many after the lines it kept.
TEST(LoggingBuffered, FullBufferCountsDroppedLinesAndWritesTheCount) {
  auto gate = std::make_shared<GatedWriter>();
  BufferedWriter out(gate, JSONOutput(), {.capacity_bytes = 20, .flush_interval = std::chrono::milliseconds(10)});
  ASSERT_TRUE(out.Write("held\n"));
  gate->AwaitWriter();
  for (const char* line : {"kept-1\n", "kept-2\n", "lost-1\n", "lost-2\n", "lost-3\n"}) ASSERT_TRUE(out.Write(line));
  EXPECT_EQ(out.Dropped(), 3u);
  gate->Open();
  out.Flush();
  const std::string text = gate->Text();
  ASSERT_TRUE(text.starts_with("held\nkept-1\nkept-2\n")) << text;
  const OrderedJson notice = ParseLine(text.substr(std::string("held\nkept-1\nkept-2\n").size()));
  EXPECT_EQ(notice["level"], "WARN");
  EXPECT_EQ(notice["msg"], "log records dropped");
  EXPECT_EQ(notice["dropped_count"], 3);
  EXPECT_EQ(text.find("lost"), std::string::npos);
}

// Many writers at once: after Close every line is there, whole; a line written after Close goes
// straight through.
TEST(LoggingBuffered, CloseWritesOutEveryLineOfManyWriters) {
  auto capture = std::make_shared<CaptureWriter>();
  BufferedWriter out(capture, JSONOutput());
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) (void)out.Write("writer " + std::to_string(t) + " line " + std::to_string(i) + "\n");
    });
  }
  for (auto& thread : threads) thread.join();
  out.Close();
  const std::vector<std::string> lines = capture->Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);  // each writer's lines in its order
  }
  ASSERT_TRUE(out.Write("after close\n"));
  EXPECT_EQ(capture->Lines().back(), "after close");
}

}  // namespace norva::logging::logging_test
