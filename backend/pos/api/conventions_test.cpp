/*
 * Tests the request conventions that handlers share, without a server: requests are built in
 * memory, and a recorder keeps the status, headers and body that were written. A small sample
 * route takes a body through decoding, metadata filling and the path id to a 201 answer, so the
 * precedence between body, header, query and path shows in the command it ends with. The later
 * tests call the query helpers, the redaction of logged queries and the JSON response writers
 * directly, mostly through tables of inputs and expected results.
 */
#include "backend/pos/api/conventions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/http/json_io.h"
#include "backend/pos/api/testing/api_recorder_fixture.h"
#include "backend/pos/api/responses.h"
#include "common/platform/json/record.h"

namespace norva::posapi::conventions_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A command of the write family: the metadata members at the top level of its body.
struct NoteCommand {
  // SetRequestMeta never fills this member, so it stays empty unless the body supplies it.
  std::string CommandID;
  std::string NodeDeviceID;
  std::string ClientDeviceID;
  std::string DeviceID;  // never read from a body
  std::string ActorEmployeeID;
  std::string SessionID;
  std::string Origin;
  std::string OrderID;
  std::string Text;
};
// The metadata members are left out of the written JSON when empty, while order_id and text are
// written even then; the exact body expected at the end of ResponsesTest depends on this.
NORVA_JSON_RECORD(NoteCommand, (CommandID, "command_id", kOmitEmpty), (NodeDeviceID, "node_device_id", kOmitEmpty),
                  (ClientDeviceID, "client_device_id", kOmitEmpty), (ActorEmployeeID, "actor_employee_id", kOmitEmpty),
                  (SessionID, "session_id", kOmitEmpty), (Origin, "origin", kOmitEmpty), (OrderID, "order_id"),
                  (Text, "text"));

// Builds a POST whose path value "id" is fixed to "o-path", so a test can tell the path id from an
// order id sent in the body. Headers and query are lists of pairs, which lets a test repeat a key
// or send an empty value.
ApiRequest Request(std::string body, HeaderList headers = {}, HeaderList query = {}) {
  ApiRequest req;
  req.method = "POST";
  req.path = "/api/v1/orders/o-path/notes";
  req.body = std::move(body);
  req.headers = std::move(headers);
  req.query = std::move(query);
  req.path_values = {{"id", "o-path"}};
  return req;
}

// The write family in one handler: strict body, metadata from the request, the path id over the body,
// one service call, 201.
struct NoteRoute {
  // Counts only the commands that got past decoding, so 0 shows that a refused body stopped before
  // the service step.
  int calls = 0;
  NoteCommand seen;
  void operator()(ApiResponseWriter& w, ApiRequest& req) {
    Result<NoteCommand> cmd = httpx::Decode<NoteCommand>(req);
    if (!cmd) {
      httpx::WriteError(w, cmd.error(), &req);
      return;
    }
    // The template works on the member names alone, so this plain struct needs no
    // shared::CommandMeta base, which the cast in ReadCommand would require.
    SetRequestMeta(*cmd, req);
    // Must follow decoding, because the decoded command may carry an order_id of its own that the
    // path has to replace.
    cmd->OrderID = req.PathValue("id");
    ++calls;
    seen = *cmd;
    WriteCreated(w, req, Result<NoteCommand>(*cmd));
  }
};

TEST(WriteFamilyTest, StrictBodyRefusedBeforeTheService) {
  // One body for each way to fail: empty, an unknown member, a member of the wrong type, and text
  // that is not JSON.
  const std::string bodies[] = {"", "{\"text\":\"a\",\"colour\":\"red\"}", "{\"text\":5}", "{not json"};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    NoteRoute route;
    ApiRequest req = Request(body);
    ApiRecorder rec;
    route(rec, req);
    EXPECT_EQ(rec.status(), 400);
    EXPECT_EQ(rec.Header("X-Error-Code"), "VALIDATION_FAILED");
    EXPECT_EQ(route.calls, 0);
  }
}

// Sends competing values for the same members. The node id "  node-body  " is trimmed and beats
// the header, the origin "cloud_sync" is overwritten, the session id is missing from the body and
// comes from its header, and "o-body" gives way to "o-path".
TEST(WriteFamilyTest, BodyMetadataWinsExceptTheOriginAndThePathWins) {
  NoteRoute route;
  ApiRequest req = Request(
      R"({"command_id":"cmd-1","origin":"cloud_sync","node_device_id":"  node-body  ","actor_employee_id":" ","order_id":"o-body","text":"hi"})",
      {{"X-Node-Device-ID", "node-header"}, {"X-Actor-Employee-ID", "emp-header"}, {"X-Session-ID", "sess-header"},
       {"X-Client-Device-ID", ""}},
      {{"client_device_id", "pos-q1"}, {"client_device_id", "pos-q2"}, {"command_id", "cmd-query"}});
  ApiRecorder rec;
  route(rec, req);
  ASSERT_EQ(rec.status(), 201);
  EXPECT_EQ(route.seen.CommandID, "cmd-1");
  EXPECT_EQ(route.seen.Origin, "edge_device");
  EXPECT_EQ(route.seen.NodeDeviceID, "node-body");
  EXPECT_EQ(route.seen.DeviceID, "node-body");
  EXPECT_EQ(route.seen.ActorEmployeeID, " ");  // a blank body value is not empty and is kept
  EXPECT_EQ(route.seen.SessionID, "sess-header");
  EXPECT_EQ(route.seen.ClientDeviceID, "pos-q1");  // empty header: the first query value
  EXPECT_EQ(route.seen.OrderID, "o-path");
  // The origin is replaced before the command is copied into the answer, so the client sees the
  // one that was applied.
  EXPECT_EQ(nlohmann::json::parse(rec.body())["origin"], "edge_device");
}

// Without a body the identity comes from the request alone. In the first case " n-h " beats the
// query value and loses its blanks in the second normalisation of SetRequestMeta, which runs after
// the header has been read.
TEST(SetRequestMetaTest, ReadRoutesTakeOnlyTheRequest) {
  struct Case {
    std::string name;
    HeaderList headers;
    HeaderList query;
    std::string node;
  };
  const Case cases[] = {
      {"header", {{"X-Node-Device-ID", " n-h "}}, {{"node_device_id", "n-q"}}, "n-h"},
      {"query fallback, first value", {{"X-Node-Device-ID", ""}}, {{"node_device_id", "n-1"}, {"node_device_id", "n-2"}}, "n-1"},
      {"neither", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoteCommand meta;
    // A preset internal origin shows that SetRequestMeta overwrites the origin instead of only
    // filling an empty one.
    meta.Origin = "system_seed";
    ApiRequest req = Request("", c.headers, c.query);
    SetRequestMeta(meta, req);
    EXPECT_EQ(meta.NodeDeviceID, c.node);
    EXPECT_EQ(meta.DeviceID, c.node);
    EXPECT_EQ(meta.Origin, "edge_device");
    EXPECT_EQ(meta.CommandID, "");
  }
}

// The first normalisation runs before the headers are read, so a blank node id takes the trimmed
// device id "legacy", is then no longer empty, and the header value is not used.
TEST(SetRequestMetaTest, LegacyDeviceIdFillsABlankNodeId) {
  NoteCommand meta;
  meta.NodeDeviceID = "  ";
  meta.DeviceID = " legacy ";
  SetRequestMeta(meta, Request("", {{"X-Node-Device-ID", "header"}}));
  EXPECT_EQ(meta.NodeDeviceID, "legacy");
  EXPECT_EQ(meta.DeviceID, "legacy");
}

TEST(QueryHelpersTest, OptionalNonNegativeInt) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // Trimming only decides whether the text is blank: "   " is 0, yet " 7" and "7 " are refused
  // because the untrimmed text must be a number. 9223372036854775807 is the largest 64-bit value,
  // and one more is refused instead of wrapping.
  const Case cases[] = {
      {"", 0},      {"   ", 0},   {"7", 7},       {"+7", 7},  {"-0", 0},
      {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", std::nullopt},
      {"-1", std::nullopt}, {" 7", std::nullopt}, {"7 ", std::nullopt}, {"x", std::nullopt},
      {"1e3", std::nullopt}, {"+", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::int64_t> got = OptionalNonNegativeInt(c.text, "limit");
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), domainerror::kErrInvalidDomainOperation));
      // The message carries the name passed in, so a caller can tell which query value was
      // refused.
      EXPECT_EQ(got.error().message(), "invalid domain operation: limit must be a non-negative integer");
    }
  }
}

TEST(QueryHelpersTest, ReadLimitOffsetWritesTheFirstFailureOnce) {
  struct Case {
    HeaderList query;
    std::optional<std::pair<std::int64_t, std::int64_t>> want;
  };
  // Limit is read before offset. With limit "-1" and offset "x" both are bad, but reading stops at
  // the limit, and with limit "5" the offset is the one that fails. A blank limit counts as 0 and
  // lets offset 20 through.
  const Case cases[] = {
      {{}, std::pair<std::int64_t, std::int64_t>{0, 0}},
      {{{"limit", "  "}, {"offset", "20"}}, std::pair<std::int64_t, std::int64_t>{0, 20}},
      {{{"limit", "-1"}}, std::nullopt},
      {{{"limit", "-1"}, {"offset", "x"}}, std::nullopt},
      {{{"limit", "5"}, {"offset", "x"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    ApiRequest req = Request("", {}, c.query);
    ApiRecorder rec;
    auto got = ReadLimitOffset(rec, req);
    EXPECT_EQ(got, c.want);
    if (!c.want) {
      EXPECT_EQ(rec.status(), 400);
      EXPECT_EQ(rec.Header("X-Error-Code"), "VALIDATION_FAILED");
      // An error envelope ends in one newline, so a second one written to the same response would
      // raise the count to 2.
      EXPECT_EQ(std::count(rec.body().begin(), rec.body().end(), '\n'), 1);  // one envelope
    } else {
      // A status of 0 means nothing was written, which leaves the answer to the handler.
      EXPECT_EQ(rec.status(), 0);
    }
  }
}

TEST(QueryHelpersTest, ListsAndBooleans) {
  // Parts that do not read as integers are dropped without failing the list: "x" and the empty
  // part vanish, while 1, 3 and -2 keep their order.
  EXPECT_THAT(QueryInts("  1, x,3,,-2  "), ElementsAre(1, 3, -2));
  EXPECT_THAT(QueryInts("   "), IsEmpty());
  EXPECT_THAT(QueryStrings("a, ,b"), ElementsAre("a", "b"));
  EXPECT_THAT(QueryStrings(""), IsEmpty());

  struct Case {
    std::string value;
    bool def;
    bool want;
  };
  // Each accepted spelling is paired with the opposite default, so the result must come from the
  // value. "yes" appears with both defaults to show that unknown text returns whichever was
  // passed, and "tRUE" is not an accepted spelling.
  const Case cases[] = {{"yes", false, false}, {"yes", true, true}, {" TRUE ", false, true}, {"t", false, true},
                        {"False", true, false}, {"0", true, false},  {"", true, true},      {"tRUE", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(QueryBoolDefault(Request("", {}, {{"flag", c.value}}), "flag", c.def), c.want);
  }
}

TEST(QueryHelpersTest, RedactedRawQuery) {
  EXPECT_EQ(RedactedRawQuery({}), "");
  // Byte order puts "Phone" before "a", since capitals sort ahead of small letters. The key is
  // matched in lower case but written as it was sent, and the brackets of "[redacted]" are escaped
  // like any other value.
  EXPECT_EQ(RedactedRawQuery({{"Phone", "1"}, {"b", "2"}, {"a", "x y"}}), "Phone=%5Bredacted%5D&a=x+y&b=2");
  EXPECT_EQ(RedactedRawQuery({{"phone", "123"}, {"limit", "5"}}), "limit=5&phone=%5Bredacted%5D");
  EXPECT_EQ(RedactedRawQuery({{"Name", "Ann"}}), "Name=%5Bredacted%5D");
  // One hidden value however many were sent; other repeated keys keep their values in order.
  EXPECT_EQ(RedactedRawQuery({{"q", "a"}, {"tag", "2"}, {"q", "b"}, {"tag", "1"}}), "q=%5Bredacted%5D&tag=2&tag=1");
  // Escaping works on bytes, so the one letter é becomes the two UTF-8 bytes %C3%A9.
  EXPECT_EQ(RedactedRawQuery({{"note", "a&b=c/é"}}), "note=a%26b%3Dc%2F%C3%A9");
}

TEST(QueryHelpersTest, RedactedRawQueryHidesCredentials) {
  const std::string secret = "5f0c2a9e-6b1d-4c3e-9a7f-2d8e1b4c6a90";
  for (std::string key : {"token", "Token", "session_id", "SESSION_ID", "session", "access_token", "refresh_token",
                          "password", "admin_password", "secret", "client_secret", "pin", "manager_pin"}) {
    SCOPED_TRACE(key);
    const std::string raw = RedactedRawQuery({{key, secret}, {"limit", "5"}});
    // Letters, digits and '-' pass through the escaping unchanged, so the first eight characters
    // would be found as they are if the value leaked.
    EXPECT_EQ(raw.find(secret.substr(0, 8)), std::string::npos) << raw;
    EXPECT_NE(raw.find(QueryEscape(key) + "=%5Bredacted%5D"), std::string::npos) << raw;
  }
  // Keys that merely contain such a word are not credentials.
  EXPECT_EQ(RedactedRawQuery({{"tokens_left", "3"}, {"session_count", "2"}}), "session_count=2&tokens_left=3");
}

TEST(ResponsesTest, OptionalOkAnswersNullForNotFound) {
  ApiRequest req = Request("");
  ApiRecorder missing;
  // The not-found error is wrapped with context here, and must still be recognised and answered as
  // 200 with null.
  WriteOptionalOK(missing, req, Result<NoteCommand>(Fail(Wrap(domainerror::kErrNotFound, "shift"))));
  EXPECT_EQ(missing.status(), 200);
  EXPECT_EQ(missing.Header("Content-Type"), "application/json");
  EXPECT_EQ(missing.body(), "null\n");

  ApiRecorder refused;
  // Only not-found turns into null; another error keeps its own status and code.
  WriteOptionalOK(refused, req, Result<NoteCommand>(Fail(Error(domainerror::kErrForbidden))));
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.Header("X-Error-Code"), "FORBIDDEN");

  ApiRecorder nothing;
  // A success that carries no value also has a JSON body, namely null.
  WriteOK(nothing, req, Status(Ok()));
  EXPECT_EQ(nothing.status(), 200);
  EXPECT_EQ(nothing.body(), "null\n");

  ApiRecorder created;
  NoteCommand note;
  note.Text = "<b>&";
  WriteCreated(created, req, Result<NoteCommand>(note));
  EXPECT_EQ(created.status(), 201);
  EXPECT_EQ(created.body(), "{\"order_id\":\"\",\"text\":\"\\u003cb\\u003e\\u0026\"}\n");
}

}  // namespace norva::posapi::conventions_test
