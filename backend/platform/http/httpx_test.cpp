/*
 * Pins what clients and log readers see of an error. Tables of errors go through ClassifyError and
 * are compared by status, code and message key, including errors with two kinds and the exact
 * wording used by services. The ErrorWriterFixture tests send errors through WriteError into an
 * in-memory recorder while a capturing logger replaces the default one, so answer and log record
 * can be checked side by side. The last tests cover the JSON writer and the body decoder, whose
 * failures are fed back into ClassifyError.
 */
#include "backend/platform/http/httpx.h"

#include <gtest/gtest.h>

#include <functional>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/http/json_io.h"
#include "backend/platform/http/testing/memory_fixture.h"
#include "backend/platform/logging/logging.h"

namespace norva::httpx::httpx_test {

using namespace norva::domainerror;
using namespace std::chrono_literals;

// Builds an error of the given kind with the detail in its message, which is the text the phrase
// rules search.
Error Kinded(const ErrorKind& kind, std::string_view detail) { return Wrap(kind, detail); }

// Walks the rule tables of ClassifyError. Rows differ in kind, in phrase and in letter case, and
// some carry two kinds to fix which rule is tried first.
TEST(ClassifyError, StatusCodeAndMessageKey) {
  // The error is made by a function, so each row builds its own when the loop reaches it. The name
  // is there to identify the row in a failure.
  struct Case {
    const char* name;
    std::function<Error()> make;
    int status;
    const char* code;
    const char* key;
  } cases[] = {
      {"same text is not the kind", [] { return Error::New("invalid domain operation"); }, 500, "INTERNAL_ERROR",
       "errors.server"},
      {"no kind", [] { return Errorf("open database: {}", "disk I/O error"); }, 500, "INTERNAL_ERROR",
       "errors.server"},
      {"validation", [] { return Kinded(kErrInvalidDomainOperation, "node_device_id is required"); }, 400,
       "VALIDATION_FAILED", "errors.validation"},
      {"validation without session", [] { return Kinded(kErrInvalidDomainOperation, "session_id is required"); }, 401,
       "SESSION_REQUIRED", "errors.session.required"},
      {"operator flow in capitals", [] { return Kinded(kErrInvalidDomainOperation, "OPERATOR FLOW only"); }, 401,
       "SESSION_REQUIRED", "errors.session.required"},
      {"kitchen validation", [] { return Kinded(kErrInvalidDomainOperation, "kitchen warehouse required"); }, 400,
       "KITCHEN_WAREHOUSE_REQUIRED", "errors.kitchen.warehouseRequired"},
      {"kitchen validation any case",
       [] { return Kinded(kErrInvalidDomainOperation, "Kitchen Recipe Suggestion Limit Exceeded: 12 > 10"); }, 400,
       "KITCHEN_RECIPE_SUGGESTION_LIMIT_EXCEEDED", "errors.kitchen.recipeSuggestionLimitExceeded"},
      {"session revoked", [] { return Kinded(kErrForbidden, "session is not active"); }, 401, "SESSION_REVOKED",
       "errors.session.revoked"},
      {"forbidden without session", [] { return Kinded(kErrForbidden, "session_id is required"); }, 401,
       "SESSION_REQUIRED", "errors.session.required"},
      {"permission", [] { return Kinded(kErrForbidden, "permission pos.sync.view is required"); }, 403,
       "PERMISSION_DENIED", "errors.permission"},
      {"permission text without ' is required'", [] { return Kinded(kErrForbidden, "permission denied"); }, 403,
       "FORBIDDEN", "errors.permission"},
      {"context mismatch",
       [] { return Kinded(kErrForbidden, "session context does not match command actor/device"); }, 403,
       "SESSION_CONTEXT_MISMATCH", "errors.session.contextMismatch"},
      {"pin invalid", [] { return Kinded(kErrForbidden, "PIN is invalid"); }, 403, "PIN_INVALID",
       "errors.auth.pinInvalid"},
      {"plain forbidden", [] { return Error(kErrForbidden); }, 403, "FORBIDDEN", "errors.permission"},
      {"not found", [] { return Kinded(kErrNotFound, "order 0190"); }, 404, "NOT_FOUND", "errors.not_found"},
      {"kitchen recipe not found", [] { return Kinded(kErrNotFound, "kitchen recipe not found"); }, 404,
       "KITCHEN_RECIPE_NOT_FOUND", "errors.kitchen.recipeNotFound"},
      {"conflict", [] { return Kinded(kErrDomainInvariantViolation, "order is closed"); }, 409, "CONFLICT",
       "errors.conflict"},
      {"active precheck in capitals", [] { return Kinded(kErrDomainInvariantViolation, "ACTIVE PRECHECK exists"); },
       409, "ACTIVE_PRECHECK_CONFLICT", "errors.conflict_active_precheck"},
      {"outbox anywhere", [] { return Kinded(kErrDomainInvariantViolation, "pending Outbox row 7"); }, 409,
       "OUTBOX_RECOVERY_CONFLICT", "errors.conflict"},
      {"duplicate pin", [] { return Kinded(kErrDomainInvariantViolation, "pin must uniquely identify"); }, 409,
       "DUPLICATE_PIN", "errors.conflict_duplicate_pin"},
      {"cash session, second phrase",
       [] { return Kinded(kErrDomainInvariantViolation, "payment requires open cash session"); }, 409,
       "CASH_SESSION_REQUIRED", "errors.cashSession.required"},
      {"menu refresh conflict beats the shorter sale phrase",
       [] {
         // This text also contains "excluded from current menu", which means ORDER_EXCLUDED_ITEM
         // for a sale-unavailable error. Under the invariant kind that rule is not reached, and
         // the longer phrase in kInvariantPhrases decides.
         return Kinded(kErrDomainInvariantViolation,
                       "lines excluded from current menu; resolve them before applying menu refresh");
       },
       409, "ORDER_MENU_REFRESH_CONFLICT", "errors.order.menuRefreshConflict"},
      {"duplicate resource", [] { return Kinded(kErrDuplicateResource, "UNIQUE constraint failed"); }, 409,
       "CONFLICT", "errors.conflict"},
      {"duplicate command", [] { return Error(kErrDuplicateCommand); }, 409, "DUPLICATE_COMMAND",
       "errors.conflict_duplicate_command"},
      {"price comparison changed", [] { return Error(kErrDeliveryPriceComparisonChanged); }, 409,
       "DELIVERY_PRICE_CHANGED", "errors.conflict"},
      {"specific error beats its phrases",
       [] { return Wrap(kErrTransferPreviewStale, std::string_view("outbox replay")); }, 409,
       "TRANSFER_PREVIEW_STALE", "errors.conflict"},
      {"state conflict wrapped again",
       [] { return Wrap("accept intake", Error(kErrStateTransitionNotAllowed)); }, 409, "STATE_CONFLICT",
       "errors.conflict"},
      {"number block", [] { return Error(kErrDeliveryNumberBlockExhausted); }, 409,
       "DELIVERY_NUMBER_BLOCK_EXHAUSTED", "errors.conflict"},
      {"quarantined", [] { return Error(kErrQuarantinedItemRequiresExternalOrder); }, 409,
       "QUARANTINED_ITEM_RESTRICTED", "errors.order.quarantinedRestricted"},
      {"menu source mismatch", [] { return Error(kErrMenuItemOfAnotherSource); }, 409, "MENU_SOURCE_MISMATCH",
       "errors.order.sourceMismatch"},
      {"excluded item", [] { return Kinded(kErrSaleUnavailable, "item excluded from current menu"); }, 409,
       "ORDER_EXCLUDED_ITEM", "errors.order.excludedItem"},
      {"stop list", [] { return Kinded(kErrSaleUnavailable, "item is on the stop list"); }, 409,
       "SALE_STOP_LIST_CONFLICT", "errors.stopListConflict"},
      {"capability", [] { return Kinded(kErrCapabilityNotAvailable, "courier integration"); }, 501,
       "CAPABILITY_NOT_AVAILABLE", "errors.delivery.courierUnavailable"},
      {"guests", [] { return Error(kErrGuestsUnavailable); }, 503, "GUESTS_UNAVAILABLE",
       "errors.guests.unavailable"},
      {"guests cloud", [] { return Error(kErrGuestsCloudUnavailable); }, 503, "GUESTS_CLOUD_UNAVAILABLE",
       "errors.guests.cloudUnavailable"},
      {"discount base", [] { return Error(kErrTransferDiscountBaseInsufficient); }, 422,
       "TRANSFER_DISCOUNT_BASE_INSUFFICIENT", "errors.validation"},
      {"rate limited", [] { return Error(kErrTooManyRequests); }, 429, "RATE_LIMITED", "errors.rateLimit"},
      // Two kinds: the status table and the code table each take their first rule that holds.
      {"not found and forbidden", [] { return Wrap(kErrNotFound, Error(kErrForbidden)); }, 404, "FORBIDDEN",
       "errors.permission"},
      {"validation and sale unavailable", [] { return Wrap(kErrInvalidDomainOperation, Error(kErrSaleUnavailable)); },
       400, "SALE_STOP_LIST_CONFLICT", "errors.stopListConflict"},
      {"joined", [] { return Join(Error(kErrDomainInvariantViolation), Error(kErrDuplicateCommand)); }, 409,
       "DUPLICATE_COMMAND", "errors.conflict_duplicate_command"},
  };
  // The checks are EXPECTs, so a failing row does not stop the remaining ones from being tried.
  for (const auto& c : cases) {
    Error err = c.make();
    auto [status, body] = ClassifyError(err);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(body.Code, c.code) << c.name;
    EXPECT_EQ(body.MessageKey, c.key) << c.name;
    // No row attaches a RetryAfter, so even the rate-limited one must come out without details.
    EXPECT_TRUE(body.Details.empty()) << c.name;
    // ClassifyError knows no request; WriteError fills this field afterwards.
    EXPECT_TRUE(body.CorrelationID.empty()) << c.name;
  }
}

// The prepared refusal texts of the services, as the services word them, against the code a terminal
// must see for each: a text that drifts from the phrase its code is found by falls back to CONFLICT.
TEST(ClassifyError, PreparedServiceTextsGetTheirCodes) {
  // No status column is needed, as all rows share one kind and the loop expects 409 for each. When
  // a service text changes, its row and the phrase in kInvariantPhrases must change with it.
  struct Case {
    const ErrorKind* kind;
    const char* text;
    const char* code;
  } cases[] = {
      // checkout: a payment on a device without an open cash session
      {&kErrDomainInvariantViolation, "оплата требует открытую кассовую смену", "CASH_SESSION_REQUIRED"},
      // cash: a drawer event without an open cash session
      {&kErrDomainInvariantViolation, "нельзя записать событие кассы без открытой кассовой смены", "CASH_SESSION_REQUIRED"},
      {&kErrDomainInvariantViolation, "open cash session is required to create direct sale order", "CASH_SESSION_REQUIRED"},
      {&kErrDomainInvariantViolation, "financial operation requires open cash session", "CASH_SESSION_REQUIRED"},
      {&kErrDomainInvariantViolation, "open employee shift is required to create order", "ORDER_SHIFT_REQUIRED"},
      {&kErrDomainInvariantViolation, "open employee shift is required for current employee to create order",
       "ORDER_SHIFT_REQUIRED"},
      {&kErrDomainInvariantViolation, "cannot change pricing with active precheck", "ACTIVE_PRECHECK_CONFLICT"},
      {&kErrDomainInvariantViolation, "locked order has no active precheck", "ACTIVE_PRECHECK_CONFLICT"},
      {&kErrDomainInvariantViolation, "check printer route is required for sales point",
       "CASH_SESSION_PRINTER_ROUTE_REQUIRED"},
      {&kErrDomainInvariantViolation, "payment drafts require an active order", "PAYMENT_DRAFT_ORDER_INACTIVE"},
      // texts that name no code of their own stay plain conflicts
      {&kErrDomainInvariantViolation, "кассовая смена оплаты не совпадает с рестораном заказа", "CONFLICT"},
      {&kErrDomainInvariantViolation, "на устройстве уже есть открытая кассовая смена", "CONFLICT"},
      {&kErrDomainInvariantViolation, "кассовая смена принадлежит другому устройству", "CONFLICT"},
  };
  for (const Case& c : cases) {
    // Adds the service text to any failure inside this pass, since the rows have no name.
    SCOPED_TRACE(c.text);
    auto [status, body] = ClassifyError(Kinded(*c.kind, c.text));
    // The status comes from the kind alone, so a drifted text would still pass here; the check of
    // the code is the one that notices it.
    EXPECT_EQ(status, 409);
    EXPECT_EQ(body.Code, c.code);
  }
}

// An adapter operation with no adapter session behind it: 503 with a code of its own.
TEST(ClassifyError, AdapterUnavailableIsAServiceUnavailableOfItsOwn) {
  // The inner error has only a text and no kind, so the outer kind must supply both the status and
  // the code.
  auto [status, body] = ClassifyError(Wrap(kErrAdapterUnavailable, Error::New("agent_offline")));
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body.Code, "ADAPTER_UNAVAILABLE");
  // The code has no row among the message keys, so the key is the default one for a 503.
  EXPECT_EQ(body.MessageKey, "errors.server");
}

// Covers the way from a RetryAfter payload to the detail text: the rounding, the floor at zero,
// where in the chain the payload may sit, and the cases that give no detail.
TEST(ClassifyError, RetryAfterSecondsRoundUp) {
  // Waits range from 1ns, the smallest that must still count as a full second, to negative ones,
  // which must read 0. The -400ms row would show "-0" if the rounded value were printed as a
  // floating-point number.
  struct Case {
    Duration wait;
    const char* seconds;
  } cases[] = {
      {400ms, "1"}, {-3s, "0"}, {-400ms, "0"}, {29200ms, "30"}, {30s, "30"}, {0s, "0"}, {1ns, "1"},
  };
  for (const auto& c : cases) {
    // Here the payload sits on the outermost error while the kind lies one level below; the check
    // after the loop has it the other way round, on the inner error.
    Error limited = Wrap("pin login", Wrap(kErrTooManyRequests, std::string_view("retry after")))
                        .WithPayload(RetryAfter{c.wait});
    auto [status, body] = ClassifyError(limited);
    // Details are filled only for a 429, so with another status the comparison below would say
    // nothing about rounding.
    ASSERT_EQ(status, 429);
    // Comparing the whole map also shows that no other detail has been added.
    EXPECT_EQ(body.Details, (std::map<std::string, std::string>{{"retry_after_seconds", c.seconds}}))
        << c.wait.count() << "ns";
  }
  // Found anywhere in the chain.
  Error deep = Wrap("login", Wrap(kErrTooManyRequests, std::string_view("slow down")).WithPayload(RetryAfter{2s}));
  // at() throws when the key is missing, so a lost payload fails the test instead of comparing
  // against an empty string.
  EXPECT_EQ(ClassifyError(deep).second.Details.at("retry_after_seconds"), "2");
  // No wait offered, or not a 429: no details.
  EXPECT_TRUE(ClassifyError(Error(kErrTooManyRequests)).second.Details.empty());
  // The payload is present, but the status is 403, and ClassifyError looks for a wait only on a
  // 429.
  EXPECT_TRUE(ClassifyError(Error(kErrForbidden).WithPayload(RetryAfter{5s})).second.Details.empty());
}

// Captures the default logger as JSON lines for the duration of a test.
struct ErrorWriterFixture : ::testing::Test {
  // The default logger is shared by the whole process, and WriteError logs through it, so it has
  // to be swapped before the test body runs. The trace level is meant to let records through
  // whatever their level.
  void SetUp() override { previous_ = logging::SetDefault(logging::NewJSONLogger(log_, logging::kLevelTrace)); }
  // Puts the earlier logger back, so that later tests do not write into this fixture's capture.
  void TearDown() override { logging::SetDefault(previous_); }

  // Parses each captured line afresh on every call. The ordered JSON type keeps the keys as they
  // were written, which the test of the full record relies on.
  std::vector<json::OrderedJson> LogRecords() const {
    std::vector<json::OrderedJson> records;
    for (const std::string& line : log_->Lines()) records.push_back(json::OrderedJson::parse(line));
    return records;
  }

  // Shared with the logger made in SetUp, so the test can read the lines that the logger writes.
  std::shared_ptr<logging::CaptureWriter> log_ = std::make_shared<logging::CaptureWriter>();
  // Held from SetUp to TearDown, which hands it back as the default.
  std::shared_ptr<logging::Logger> previous_;
};

// An empty id must show up in neither header nor body, yet the error is still logged.
TEST_F(ErrorWriterFixture, EmptyRequestIDLeavesNoTraceInTheAnswer) {
  MemoryRequest req;
  // RequestIDFromContext gives an empty string both for an empty id and for a context without one,
  // so WriteError treats the two alike.
  req.context = WithRequestID(Context::Background(), "");
  ResponseRecorder w;
  WriteError(w, Wrap(kErrNotFound, std::string_view("order 0190")), &req);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.Header("X-Error-Code"), "NOT_FOUND");
  // nullopt means that the header was not set at all, which differs from one set to an empty
  // value.
  EXPECT_EQ(w.Header("X-Request-ID"), std::nullopt);
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  // The exact text shows that empty details and an empty correlation id are left out, and that the
  // line break of WriteJSONText closes the body.
  EXPECT_EQ(w.body(), "{\"error\":{\"code\":\"NOT_FOUND\",\"message_key\":\"errors.not_found\"}}\n");
  ASSERT_EQ(LogRecords().size(), 1u);
  // Unlike the answer, the log record keeps the field even when it is empty.
  EXPECT_EQ(LogRecords()[0]["request_id"], "");
}

// The same id must reach the client twice, as a header and inside the body, so that an answer can
// be matched to its log record.
TEST_F(ErrorWriterFixture, RequestIDBecomesHeaderAndCorrelationID) {
  MemoryRequest req;
  req.context = WithRequestID(Context::Background(), "req-42");
  ResponseRecorder w;
  WriteError(w, Wrap(kErrTooManyRequests, std::string_view("retry after 29.2s")).WithPayload(RetryAfter{29200ms}),
             &req);
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.Header("X-Request-ID"), "req-42");
  EXPECT_EQ(w.Header("X-Error-Code"), "RATE_LIMITED");
  // The members follow the order given in the NORVA_JSON_RECORD of ErrorBody. The 29200ms wait
  // arrives rounded up, as the text "30".
  EXPECT_EQ(w.body(),
            "{\"error\":{\"code\":\"RATE_LIMITED\",\"message_key\":\"errors.rateLimit\","
            "\"details\":{\"retry_after_seconds\":\"30\"},\"correlation_id\":\"req-42\"}}\n");
}

// The request parameter defaults to null, which skips both the id and the log while the code
// header and the body are still written.
TEST_F(ErrorWriterFixture, WithoutRequestNothingIsLogged) {
  ResponseRecorder w;
  WriteError(w, Error(kErrForbidden));
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.Header("X-Error-Code"), "FORBIDDEN");
  EXPECT_EQ(w.body(), "{\"error\":{\"code\":\"FORBIDDEN\",\"message_key\":\"errors.permission\"}}\n");
  EXPECT_TRUE(log_->Lines().empty());
}

// Fixes the complete log record of a refusal: names and order of the fields, level, masking, and
// where each identity is taken from.
TEST_F(ErrorWriterFixture, LogRecordOfARefusal) {
  MemoryRequest req;
  req.method = "POST";
  req.path = "/api/v1/orders/0190/lines";
  // The name is in lower case while LogAPIError asks for "X-Node-Device-ID", so the lookup must
  // ignore case.
  req.headers = {{"x-node-device-id", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
                 {"X-Client-Device-ID", ""},  // empty counts as absent: the query value is used
                 {"X-Session-ID", " sess-1 "},
                 {"X-Actor-Employee-ID", "0190eeee-0000-7000-8000-000000000000"}};
  // Only the client device id is expected from here, because its header is empty. The session id
  // has a header value, which must win over "from-query".
  req.query = {{"client_device_id", "pos-terminal-0003"}, {"session_id", "from-query"}};
  req.context = WithRequestID(Context::Background(), "req-7");
  ResponseRecorder w;
  WriteError(w, Wrap(kErrForbidden, std::string_view("permission pos.order.add_line is required")), &req);

  auto records = LogRecords();
  // Stops here when nothing was logged, since the next line takes the first record.
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // The first three keys come from the logger itself; the others follow the order in which
  // LogAPIError lists them.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "request_id", "operation", "action", "result",
                                            "status", "error_code", "node_device_id", "client_device_id",
                                            "session_id", "actor_employee_id", "internal_error"}));
  // A 403 is below 500, so the refusal is a warning.
  EXPECT_EQ(r["level"], "WARN");
  EXPECT_EQ(r["msg"], "api вернул безопасную ошибку");
  EXPECT_EQ(r["request_id"], "req-7");
  EXPECT_EQ(r["operation"], "http.error");
  // Made of method and path only; the query is not part of it.
  EXPECT_EQ(r["action"], "POST /api/v1/orders/0190/lines");
  EXPECT_EQ(r["result"], "rejected");
  // Logged as a number, not as text.
  EXPECT_EQ(r["status"], 403);
  EXPECT_EQ(r["error_code"], "PERMISSION_DENIED");
  // Masking leaves the first eight characters of this long id, enough to tell devices apart in the
  // log without writing the whole value.
  EXPECT_EQ(r["node_device_id"], "0190a1b2...");
  EXPECT_EQ(r["client_device_id"], "pos-term...");
  // The short id appears whole, with the spaces around the header value removed.
  EXPECT_EQ(r["session_id"], "sess-1");
  EXPECT_EQ(r["actor_employee_id"], "0190eeee...");
  // The kind's own text stands in front of the detail. The phrase rules search this full message.
  EXPECT_EQ(r["internal_error"], "forbidden: permission pos.order.add_line is required");
}

// The database's message must reach the log and must not reach the client.
TEST_F(ErrorWriterFixture, ServerErrorIsLoggedAtErrorAndKeepsItsTextOutOfTheAnswer) {
  MemoryRequest req;
  // Given only in the query, so the node device id has to come through the fallback in
  // MaskedIdentity.
  req.query = {{"node_device_id", "node-from-query-0001"}};
  ResponseRecorder w;
  // Errorf attaches no kind here, so neither a status rule nor a code rule matches and the answer
  // is a 500.
  WriteError(w, Errorf("scan order row: {}", "database disk image is malformed"), &req);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"error\":{\"code\":\"INTERNAL_ERROR\",\"message_key\":\"errors.server\"}}\n");
  auto records = LogRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["result"], "rejected");
  EXPECT_EQ(records[0]["status"], 500);
  EXPECT_EQ(records[0]["node_device_id"], "node-fro...");
  // An identity that the request does not carry is logged as an empty value; the field itself
  // stays.
  EXPECT_EQ(records[0]["session_id"], "");
  EXPECT_EQ(records[0]["internal_error"], "scan order row: database disk image is malformed");
}

// A small record for the JSON tests below, used for both writing and decoding.
struct Greeting {
  std::string Text;
  std::int64_t Count = 0;
};
NORVA_JSON_RECORD(Greeting, (Text, "text"), (Count, "count", kOmitEmpty));

// Covers a record, a ready JSON value and an answer without a body.
TEST(JSONWriter, WritesHTMLSafeJSONWithLineBreak) {
  ResponseRecorder w;
  // Set beforehand in another letter case, to show that JSON replaces the header instead of adding
  // a second one.
  w.SetHeader("content-type", "text/plain");
  JSON(w, 201, Greeting{"<b>fish & chips</b>", 2});
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"text\":\"\\u003cb\\u003efish \\u0026 chips\\u003c/b\\u003e\",\"count\":2}\n");

  ResponseRecorder raw;
  // A parsed JSON value must get the same escaping as a record.
  JSON(raw, 200, json::Json::parse(R"({"a":[1,"<"]})"));
  EXPECT_EQ(raw.body(), "{\"a\":[1,\"\\u003c\"]}\n");

  ResponseRecorder empty;
  // The overload without a value writes the status and the content type but no body, not even the
  // line break.
  JSON(empty, 204);
  EXPECT_EQ(empty.status(), 204);
  EXPECT_EQ(empty.Header("Content-Type"), "application/json");
  EXPECT_EQ(empty.body(), "");
}

// Decode reads the first JSON value of the body and is strict about its fields; text after that
// value is ignored.
TEST(DecodeBody, StrictFirstValue) {
  MemoryRequest req;
  req.body = R"({"text":"hi","count":3} and then some)";
  auto ok = Decode<Greeting>(req);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Text, "hi");
  EXPECT_EQ(ok->Count, 3);

  // Bodies that must be refused: an unknown field, no value at all, a value cut short, and a
  // string where a number belongs.
  struct Case {
    const char* body;
    const char* detail;  // part of the reader's text, when worth pinning
  } failures[] = {
      {R"({"text":"hi","extra":1})", "json: unknown field \"extra\""},
      {"", ""},
      {"   ", ""},
      {R"({"text":)", ""},
      {R"({"count":"3"})", "cannot unmarshal string"},
  };
  for (const auto& c : failures) {
    // The same request is reused, with only its body replaced for each row.
    req.body = c.body;
    auto failed = Decode<Greeting>(req);
    // Has to stop the test on success, because the lines below read the error.
    ASSERT_FALSE(failed) << c.body;
    EXPECT_TRUE(Is(failed.error(), kErrInvalidDomainOperation)) << c.body;
    EXPECT_TRUE(failed.error().message().starts_with("invalid domain operation: ")) << failed.error().message();
    EXPECT_NE(failed.error().message().find(c.detail), std::string::npos) << failed.error().message();
    // Checks the whole way from a bad body to the answer. The 400 holds only while the reader's
    // message does not mention session_id, which would make it a 401.
    auto [status, body] = ClassifyError(failed.error());
    EXPECT_EQ(status, 400) << c.body;
    EXPECT_EQ(body.Code, "VALIDATION_FAILED") << c.body;
  }
}

}  // namespace norva::httpx::httpx_test
