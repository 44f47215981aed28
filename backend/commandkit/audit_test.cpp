/*
 * Checks the audit functions by capturing the log and reading back the JSON records they produce.
 * A shared sample audit feeds three tests: the exact field order and values of one record, the
 * level and result each function writes, and a table of errors run through both outcome functions.
 * The expected values include masked ids and reasons cut by character count, so a change in the
 * logging or error classification code can fail these tests too.
 */
#include "backend/commandkit/audit.h"

#include <gtest/gtest.h>

#include "backend/platform/http/httpx.h"
#include "backend/outbox/testing/memory_store_fixture.h"

namespace norva::shared::audit_test {

using namespace norva::shared::testsupport;

// The node id is blank and the device id is padded with spaces, so a record can show a node id
// only if the effective id falls back to the device id and trims it.
Audit OutboxListAudit() {
  Audit audit;
  audit.Operation = "edge.outbox";
  audit.Action = "outbox.list";
  audit.DataObject = "outbox_message";
  audit.DataObjectID = "0190c3a4-7e3b-7c41-9c1d-0a1b2c3d4e5f";
  audit.DataDirection = "read";
  audit.Meta = CommandMeta{.CommandID = "cmd-1",
                           .NodeDeviceID = " ",
                           .ClientDeviceID = "pos-terminal-17",
                           .DeviceID = " node-0190c3a4 ",
                           .ActorEmployeeID = "emp-1",
                           .SessionID = "session-abcdefgh"};
  return audit;
}

// Returns the keys in written order, which holds because ordered_json keeps insertion order; a
// plain json object would sort them and the order checks would mean nothing.
std::vector<std::string> Keys(const nlohmann::ordered_json& record) {
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(Audit, RecordCarriesTheTwelveFieldsThenTheCallersAttributes) {
  LogCapture log;
  // A request id in the context never reaches an audit record.
  Context ctx = httpx::WithRequestID(Context::Background(), "req-42");
  AuditAttempt(ctx, OutboxListAudit(), "outbox list requested", {{"limit", 50}, {"after", "x"}});
  nlohmann::ordered_json r = log.One("outbox list requested");
  // Compares the whole list, so an added, missing or moved field fails here, as do caller
  // attributes that come out in another order.
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"time", "level", "msg", "operation", "action", "result", "error_code",
                                               "request_id", "node_device_id", "client_device_id", "session_id",
                                               "actor_employee_id", "data_object", "data_object_id",
                                               "data_direction", "limit", "after"}));
  EXPECT_EQ(r["level"], "DEBUG");
  EXPECT_EQ(r["operation"], "edge.outbox");
  EXPECT_EQ(r["action"], "outbox.list");
  EXPECT_EQ(r["result"], "attempt");
  EXPECT_EQ(r["error_code"], "");
  EXPECT_EQ(r["request_id"], "");
  EXPECT_EQ(r["node_device_id"], "node-019...");  // the effective node device id, masked
  // The masked ids in this record keep their first eight characters and then dots:
  // "pos-terminal-17" becomes "pos-term...".
  EXPECT_EQ(r["client_device_id"], "pos-term...");
  EXPECT_EQ(r["session_id"], "session-...");
  EXPECT_EQ(r["actor_employee_id"], "emp-1");
  EXPECT_EQ(r["data_object_id"], "0190c3a4...");
  EXPECT_EQ(r["data_direction"], "read");
  EXPECT_EQ(r["limit"], 50);
}

// Calls run in a fixed order and the records are compared in that same order, so each expected
// pair belongs to the call at its position.
TEST(Audit, LevelAndResultByFunction) {
  LogCapture log;
  const Audit audit = OutboxListAudit();
  const Context ctx = Context::Background();
  AuditAttempt(ctx, audit, "a");
  AuditTrace(ctx, audit, "t");
  AuditSuccess(ctx, audit, "s");
  AuditLifecycle(ctx, audit, "l");
  AuditOutcome(ctx, audit, "o", std::nullopt);
  // A Status goes through the template overload, which turns a success into an empty optional; the
  // call above passes the optional directly.
  AuditLifecycleOutcome(ctx, audit, "lo", Status(Ok()));
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& r : log.Records()) seen.emplace_back(r["level"], r["result"]);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"DEBUG", "attempt"},
                                                                    {"TRACE", "attempt"},
                                                                    {"DEBUG", "success"},
                                                                    {"INFO", "success"},
                                                                    {"DEBUG", "success"},
                                                                    {"INFO", "success"}}));
}

// Takes a string rather than a char because a Cyrillic letter is two bytes in UTF-8.
std::string Repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// Covers how an error becomes level, result, code and reason. The kind's text uses up part of the
// limit: "not found: " is 11 characters, so 512 - 11 = 501 letters of the detail remain before the
// dots. In the line break case "\r\n" leaves two spaces between "first" and "second", while the
// outer whitespace is trimmed away.
TEST(Audit, FailureRecord) {
  struct Case {
    const char* name;
    Error err;
    const char* level;
    const char* result;
    const char* code;
    std::optional<std::string> reason;  // nothing: no "reason" attribute
  } cases[] = {
      {"duplicate command", Wrap(kErrDuplicateCommand, "cmd-1"), "WARN", "rejected", "DUPLICATE_COMMAND",
       "duplicate command: cmd-1"},
      {"plain database error", Error::New("database is locked"), "ERROR", "failed", "INTERNAL_ERROR",
       "database is locked"},
      {"line breaks and tabs", Error::New("\n first\r\nsecond\tthird \n"), "ERROR", "failed", "INTERNAL_ERROR",
       "first  second third"},
      {"600 Cyrillic letters", Error::New(Repeat("ж", 600)), "ERROR", "failed", "INTERNAL_ERROR",
       Repeat("ж", 512) + "..."},
      {"a kind's text counts toward the 512", Wrap(kErrNotFound, Repeat("ж", 600)), "WARN", "rejected", "NOT_FOUND",
       "not found: " + Repeat("ж", 512 - 11) + "..."},
      {"exactly 512 letters stay whole", Error::New(Repeat("я", 512)), "ERROR", "failed", "INTERNAL_ERROR",
       Repeat("я", 512)},
      {"blank message", Error::New(" \t "), "ERROR", "failed", "INTERNAL_ERROR", std::nullopt},
      {"capability not available", Error(kErrCapabilityNotAvailable), "ERROR", "failed", "CAPABILITY_NOT_AVAILABLE",
       "capability not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outcome functions must write the same failure record; they differ only on success.
    for (bool lifecycle : {false, true}) {
      LogCapture log;
      if (lifecycle) {
        AuditLifecycleOutcome(Context::Background(), OutboxListAudit(), "done", c.err, {{"message_count", 0}});
      } else {
        AuditOutcome(Context::Background(), OutboxListAudit(), "done", c.err, {{"message_count", 0}});
      }
      nlohmann::ordered_json r = log.One("done");
      EXPECT_EQ(r["level"], c.level);
      EXPECT_EQ(r["result"], c.result);
      EXPECT_EQ(r["error_code"], c.code);
      EXPECT_EQ(r["request_id"], "");
      std::vector<std::string> keys = Keys(r);
      if (c.reason) {
        // An assertion that stops the test, since the next line looks at the position just before
        // "reason".
        ASSERT_EQ(keys.back(), "reason");  // after the caller's attributes
        EXPECT_EQ(keys[keys.size() - 2], "message_count");
        EXPECT_EQ(r["reason"], *c.reason);
      } else {
        // A blank message must leave the attribute out altogether, not write it empty.
        EXPECT_EQ(keys.back(), "message_count");
      }
    }
  }
}

}  // namespace norva::shared::audit_test
