// The statements of the operators' delivery worklist. The key query is built only from fixed SQL
// fragments; every value of the filter (restaurant, states, dates, mode, search patterns, cursor,
// limit) is bound, and every LIKE declares the backslash as its escape character.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <unordered_map>

#include "backend/delivery/store/repository.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"

namespace norva::delivery::store {

namespace worklist_repository {

// Builds and runs the SQL that lists and counts a restaurant's fulfilments and delivery intakes as
// one worklist. Each kind contributes an open and a closed branch, and the branches are joined
// into one key query that yields kind, id, group and sort value. A listing first reads one page of
// keys, then loads the details by id in one query per kind, and puts the rows back in key order.
// Counting wraps the same branches in a GROUP BY instead. SQL text and arguments grow side by
// side, so each fragment must add its values in the order of its question marks.
struct worklistBranch {
  std::string sql;
  sqldb::Args args;
};

// Group, sort and id together give the place of a row in the listing and are what the cursor
// compares. Group 0 holds problems, 1 what awaits a decision, 2 the other open fulfilments, 3
// everything closed.
struct worklistKey {
  std::string kind;
  std::string id;
  std::int64_t group = 0;
  std::int64_t sort = 0;
};

// The bounds are compared with the columns as text, so the number of fraction digits must be
// fixed. With a varying width "10:00:00.5Z" would sort before "10:00:00Z", because "." comes
// before "Z".
std::string StoreTime(Time t) { return FormatRFC3339Fixed(t, 9); }

// A backslash before every backslash, "%" and "_", in one pass.
std::string escapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Doing it in one pass keeps an added backslash from being escaped again: 50%_a becomes
    // 50\%\_a, which matches those characters literally.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// Drops the same four characters that the nested replace() calls in recipientSearchSQL drop from
// the stored value, and the two sets must stay equal. "+49 (30) 12-34" becomes "+49301234", so
// either side may be written with other separators.
std::string normalizePhoneQuery(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '-' && c != '(' && c != ')') out += c;
  }
  return out;
}

// The text with every code point mapped by the simple case mapping (upper when upper, else lower);
// with first_only, only the first code point is mapped to upper and the rest kept.
std::string MapCase(std::string_view text, bool upper, bool first_only = false) {
  std::string out;
  out.reserve(text.size());
  std::int32_t i = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  bool first = true;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past the code point, or past the ill-formed bytes with c negative, so the
    // loop advances on bad input too.
    U8_NEXT(bytes, i, length, c);
    // Ill-formed bytes are copied unchanged instead of being replaced, so the variant still holds
    // exactly what was typed there.
    if (c < 0 || (first_only && !first)) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      // The simple mapping turns one code point into one code point, so "ß" stays "ß" in upper
      // case. Its UTF-8 length may still change, which is why the result is encoded anew.
      const UChar32 mapped = upper ? u_toupper(c) : u_tolower(c);
      char buf[U8_MAX_LENGTH];
      std::int32_t n = 0;
      UBool error = false;
      U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, U8_MAX_LENGTH, mapped, error);
      (void)error;  // a mapped code point always fits the buffer
      out.append(buf, static_cast<std::size_t>(n));
    }
    first = false;
  }
  return out;
}

// Up to four spellings: as given, lower case, upper case, lower case with its first letter upper.
std::vector<std::string> searchVariants(std::string_view query) {
  // SQLite's built-in LIKE ignores case for ASCII letters only, so other letters need their
  // spellings tried one by one. "mÜLLER" gives "mÜLLER", "müller", "MÜLLER" and "Müller".
  std::vector<std::string> out;
  const std::string lower = MapCase(query, false);
  for (std::string v : {std::string(query), lower, MapCase(query, true), MapCase(lower, true, true)}) {
    if (v.empty()) continue;
    bool seen = false;
    // Equal spellings are kept once, since each one adds a whole group of conditions and arguments
    // to the statement. A query of digits such as "1042" yields a single spelling.
    for (const std::string& o : out) seen = seen || o == v;
    if (!seen) out.push_back(std::move(v));
  }
  return out;
}

// Starts with a space so that it can follow any expression directly. SQLite has no default escape
// character for LIKE, so without this clause the backslashes of escapeLike would be matched as
// text.
constexpr char kLike[] = " LIKE ? ESCAPE '\\'";

// The recipient document matches the text pattern (name, formatted address, provider order id, any
// contact value) or the phone pattern (a contact value without spaces, "-", "(" and ")").
std::string recipientSearchSQL(const std::string& doc) {
  // The fragment holds five question marks: four for the text pattern, then one for the phone
  // pattern. AddRecipientArgs binds them in that order, so the two must change together. The doc
  // expression is pasted into the SQL several times and must therefore be a fixed fragment, not
  // input.
  return "(json_extract(" + doc + ", '$.display_name')" + kLike + " OR json_extract(" + doc +
         ", '$.address.formatted')" + kLike + " OR json_extract(" + doc + ", '$.provider_reference.external_order_id')" +
         kLike + " OR EXISTS (SELECT 1 FROM json_each(" + doc + ", '$.contacts') c WHERE json_extract(c.value, '$.value')" +
         kLike +
         " OR replace(replace(replace(replace(json_extract(c.value, '$.value'), ' ', ''), '-', ''), '(', ''), ')', '')" +
         kLike + "))";
}

// Four times the text pattern for name, address, external order id and contact value, then the
// phone pattern for the contact value stripped of separators.
void AddRecipientArgs(sqldb::Args& args, const std::string& text, const std::string& phone) {
  for (int i = 0; i < 4; ++i) args.emplace_back(text);
  args.emplace_back(phone);
}

// The search over all spellings, joined with OR in one pair of parentheses.
void searchCondition(const std::string& query, bool fulfillment, std::string& sql, sqldb::Args& args) {
  // The query must not be empty: no spelling would be left and the result would be the invalid "
  // AND ()". Both callers test this first.
  std::vector<std::string> parts;
  for (const std::string& spelling : searchVariants(query)) {
    const std::string text = "%" + escapeLike(spelling) + "%";
    const std::string phone = "%" + escapeLike(normalizePhoneQuery(spelling)) + "%";
    if (fulfillment) {
      // One spelling takes nine arguments here: three for the numbers and the delivery order id,
      // five for the recipient and one for the line name. Four spellings thus bind 36 values.
      parts.push_back("(IFNULL(f.number_display, '')" + std::string(kLike) + " OR IFNULL(f.number_short, '')" + kLike +
                      " OR IFNULL(f.delivery_order_id, '')" + kLike + " OR " +
                      recipientSearchSQL("f.recipient_snapshot_json") +
                      " OR EXISTS (SELECT 1 FROM order_lines sl WHERE sl.order_id = f.order_id AND sl.name" + kLike +
                      "))");
      for (int i = 0; i < 3; ++i) args.emplace_back(text);
      AddRecipientArgs(args, text, phone);
      args.emplace_back(text);
    } else {
      // An intake is searched through the recipient inside its stored request, and takes six
      // arguments per spelling: the delivery order id and the recipient's five.
      parts.push_back("(i.delivery_order_id" + std::string(kLike) + " OR " +
                      recipientSearchSQL("json_extract(i.request_json, '$.recipient')") + ")");
      args.emplace_back(text);
      AddRecipientArgs(args, text, phone);
    }
  }
  sql += " AND (";
  for (std::size_t i = 0; i < parts.size(); ++i) sql += (i ? " OR " : "") + parts[i];
  sql += ")";
}

// For n = 3 the result is "?,?,?". For zero it is empty, so callers avoid asking for an empty
// list.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// The state condition of a branch; none when it has none, "0" when it selects nothing.
std::optional<std::string> stateRange(const delivery::WorklistFilter& f, const std::string& column,
                                      const std::string& needs_decision, bool closed, bool counting,
                                      sqldb::Args& args) {
  // The counters report every state, so they ignore the state filter and the wish to include
  // closed rows.
  if (counting) return std::nullopt;
  if (f.States.empty()) {
    // Without named states a listing shows open work, and closed rows join it only when the filter
    // asks for them.
    if (closed && !f.IncludeClosed) return std::string("0");
    return std::nullopt;
  }
  std::vector<std::string> named;
  bool decision = false;
  for (const std::string& s : f.States) {
    // This entry is not a value of the state column. It is taken out of the IN list and replaced
    // by the branch's own decision condition.
    if (s == delivery::kWorklistNeedsDecision) {
      decision = true;
    } else {
      named.push_back(s);
    }
  }
  std::vector<std::string> parts;
  if (!named.empty()) {
    parts.push_back(column + " IN (" + placeholders(named.size()) + ")");
    for (const std::string& s : named) args.emplace_back(s);
  }
  // Closed rows wait for no decision. If the filter names nothing but the decision entry, the
  // closed branch has no part left and gets "0", while the open branch gets the needs_decision
  // condition.
  if (decision && !closed) parts.push_back(needs_decision);
  if (parts.empty()) return std::string("0");
  // At most two parts exist, the named states and the decision. The parentheses keep their OR
  // together when the caller adds further conditions with AND.
  return parts.size() == 1 ? "(" + parts[0] + ")" : "(" + parts[0] + " OR " + parts[1] + ")";
}

// The ready-time window of a branch.
std::optional<std::string> dateRange(const delivery::WorklistFilter& f, const std::string& column, bool closed,
                                     sqldb::Args& args) {
  std::vector<std::string> parts;
  // A ready-time bound from the filter replaces the closed window altogether, even when just one
  // end is given. The start is included and the end is not, so adjoining windows share no row.
  if (f.ReadyFrom || f.ReadyTo) {
    if (f.ReadyFrom) {
      parts.push_back(column + " >= ?");
      args.emplace_back(StoreTime(*f.ReadyFrom));
    }
    if (f.ReadyTo) {
      parts.push_back(column + " < ?");
      args.emplace_back(StoreTime(*f.ReadyTo));
    }
  } else if (closed) {
    parts.push_back(column + " >= ?");
    args.emplace_back(StoreTime(f.ClosedFrom));
    parts.push_back(column + " < ?");
    args.emplace_back(StoreTime(f.ClosedTo));
  }
  if (parts.empty()) return std::nullopt;
  return parts.size() == 1 ? parts[0] : parts[0] + " AND " + parts[1];
}

// Shared by the group, the needs_decision column and the state filter of fulfilments, so that the
// three agree. The detail query spells out the same test for its own flag.
constexpr char kPendingApproval[] =
    "(f.delivery_order_id IS NOT NULL AND EXISTS (SELECT 1 FROM delivery_amendment_price_approvals a "
    "WHERE a.delivery_order_id = f.delivery_order_id AND a.state = 'pending'))";
// Whole seconds since the epoch of a stored time, as the database computes them.
std::string Seconds(const std::string& column) { return "CAST(strftime('%s', " + column + ") AS INTEGER)"; }

std::vector<worklistBranch> fulfillmentKeyBranches(const delivery::WorklistFilter& f, bool counting) {
  std::vector<worklistBranch> out;
  // The counters cover both kinds whatever kind the filter names. Restaurant, mode, search and
  // time bounds still apply to them.
  if (!counting && f.Kind == delivery::kWorklistKindIntake) return out;
  for (bool closed : {false, true}) {
    worklistBranch b;
    // The order of the cases matters: a problem with a pending price approval lands in group 0,
    // not 1, yet still has needs_decision set to 1.
    const std::string grp = closed ? "3" : std::string("CASE WHEN f.state = 'problem' THEN 0 WHEN ") +
                                               kPendingApproval + " THEN 1 ELSE 2 END";
    // Closed rows carry the negated time, so one ascending order shows open work earliest first
    // and closed work latest first: times 1000 and 2000 become -1000 and -2000, and -2000 comes
    // first. The separate group 3 keeps these negative values apart from open rows.
    const std::string sort = closed ? "-" + Seconds("f.ready_at") : Seconds("f.ready_at");
    const std::string decision = closed ? "0" : std::string("CASE WHEN ") + kPendingApproval + " THEN 1 ELSE 0 END";
    b.sql = "SELECT 'fulfillment' AS kind, f.id AS id, " + grp + " AS grp, " + sort + " AS sort_ts, f.state AS state, " +
            decision + " AS needs_decision FROM fulfillments f WHERE f.restaurant_id = ?";
    b.args.emplace_back(f.RestaurantID);
    b.sql += closed ? " AND f.state IN ('completed', 'cancelled')" : " AND f.state NOT IN ('completed', 'cancelled')";
    // The values of the state and date conditions are gathered apart and appended after the
    // restaurant id, once the combined text is in place.
    sqldb::Args cond_args;
    std::optional<std::string> state = stateRange(f, "f.state", kPendingApproval, closed, counting, cond_args);
    // A closed branch that selects nothing is left out of the union. An open one has to stay, as
    // it also carries the pinned problems.
    if (state && *state == "0" && (closed || counting)) continue;
    std::optional<std::string> date = dateRange(f, "f.ready_at", closed, cond_args);
    std::string cond;
    if (state) cond = *state;
    if (date) cond += (cond.empty() ? "" : " AND ") + *date;
    if (!cond.empty()) {
      // Problems stay pinned under any state or date filter of the listing.
      if (!closed && !counting) {
        b.sql += " AND (f.state = 'problem' OR (" + cond + "))";
      } else {
        b.sql += " AND " + cond;
      }
      for (auto& a : cond_args) b.args.push_back(std::move(a));
    }
    // Mode and search stand outside the parentheses of the pinning, so they narrow problems like
    // any other row.
    if (!f.Mode.empty()) {
      b.sql += " AND f.mode = ?";
      b.args.emplace_back(f.Mode);
    }
    if (!f.Query.empty()) searchCondition(f.Query, true, b.sql, b.args);
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<worklistBranch> intakeKeyBranches(const delivery::WorklistFilter& f, bool counting) {
  std::vector<worklistBranch> out;
  if (!counting && f.Kind == delivery::kWorklistKindFulfillment) return out;
  // Every open intake waits for the operator, so this same condition serves as the branch's base
  // and as its decision test. Open intakes therefore get group 1 and needs_decision 1 without a
  // CASE.
  constexpr char kOpen[] = "i.state IN ('awaiting_operator', 'awaiting_price_approval')";
  for (bool closed : {false, true}) {
    worklistBranch b;
    const std::string sort = closed ? "-" + Seconds("i.ready_at") : Seconds("i.ready_at");
    b.sql = "SELECT 'intake' AS kind, i.delivery_order_id AS id, " + std::string(closed ? "3" : "1") + " AS grp, " +
            sort + " AS sort_ts, i.state AS state, " + (closed ? "0" : "1") +
            " AS needs_decision FROM delivery_intakes i WHERE i.restaurant_id = ?";
    b.args.emplace_back(f.RestaurantID);
    b.sql += closed ? " AND i.state IN ('rejected', 'expired')" : std::string(" AND ") + kOpen;
    // The arguments can go straight into the branch, since the text of each condition follows at
    // once in the same order. When the state is "0", the branch is dropped together with them.
    std::optional<std::string> state = stateRange(f, "i.state", kOpen, closed, counting, b.args);
    if (state && *state == "0") continue;
    if (state) b.sql += " AND " + *state;
    if (std::optional<std::string> date = dateRange(f, "i.ready_at", closed, b.args)) b.sql += " AND " + *date;
    if (!f.Mode.empty()) {
      b.sql += " AND i.fulfillment_mode = ?";
      b.args.emplace_back(f.Mode);
    }
    if (!f.Query.empty()) searchCondition(f.Query, false, b.sql, b.args);
    out.push_back(std::move(b));
  }
  return out;
}

// The branches in the order open fulfilments, closed fulfilments, open intakes, closed intakes.
worklistBranch worklistKeysSQL(const delivery::WorklistFilter& f, bool counting) {
  // The union's text and arguments are both built from this one sequence, so a change of order
  // here moves both alike.
  std::vector<worklistBranch> branches = fulfillmentKeyBranches(f, counting);
  for (worklistBranch& b : intakeKeyBranches(f, counting)) branches.push_back(std::move(b));
  worklistBranch keys;
  if (branches.empty()) {
    // The empty result has the same six columns as a real branch, so the queries wrapped around it
    // stay valid.
    keys.sql =
        "SELECT '' AS kind, '' AS id, 0 AS grp, 0 AS sort_ts, '' AS state, 0 AS needs_decision WHERE 0";
    return keys;
  }
  for (std::size_t i = 0; i < branches.size(); ++i) {
    // UNION ALL is enough because no row can be in two branches: they differ in kind, or in open
    // against closed states.
    keys.sql += (i ? " UNION ALL " : "") + branches[i].sql;
    for (auto& a : branches[i].args) keys.args.push_back(std::move(a));
  }
  return keys;
}

worklistBranch worklistPageSQL(const delivery::WorklistFilter& f) {
  worklistBranch keys = worklistKeysSQL(f, false);
  worklistBranch page;
  page.sql = "SELECT kind, id, grp, sort_ts FROM (" + keys.sql + ")";
  page.args = std::move(keys.args);
  if (f.Cursor) {
    // The row comparison goes column by column, as the ORDER BY below does, and the two must name
    // the same columns. After a cursor (2, 1000, "b") come (2, 1000, "c"), (2, 1001, "a") and (3,
    // -5000, "a"), but not (1, 2000, "z").
    page.sql += " WHERE (grp, sort_ts, id) > (?, ?, ?)";
    page.args.emplace_back(f.Cursor->Group);
    page.args.emplace_back(f.Cursor->Sort);
    page.args.emplace_back(f.Cursor->ID);
  }
  // The id settles equal group and sort values, which are common as times are cut to whole
  // seconds. Without it, rows could be repeated or lost between pages.
  page.sql += " ORDER BY grp, sort_ts, id LIMIT ?";
  page.args.emplace_back(f.Limit);
  return page;
}

// Null and empty text mean no time. Text that does not parse gives a default Time rather than an
// error, so one bad value does not fail the whole listing.
std::optional<Time> optionalTime(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  auto t = ParseRFC3339(*text);
  return t ? *t : Time{};
}
Time RequiredTime(const std::string& text) {
  auto t = ParseRFC3339(text);
  return t ? *t : Time{};
}

// Ends inside "IN (": the loader adds the placeholders and the closing parenthesis. The columns
// must keep the order of the Scan in scanFulfillmentRow. The state's start is the time of the
// event with the highest version, or the acceptance time when there is no event. The courier fact
// is joined through a one-row subquery, so several facts for a delivery order do not multiply the
// fulfilment.
constexpr std::string_view kFulfillmentDetail =
    "SELECT f.id, f.order_id, IFNULL(f.delivery_order_id, ''), f.origin, f.mode, f.state, f.version, f.number_display, "
    "f.number_short, f.number_seq, f.number_period, IFNULL(i.integration_id, ''), f.ready_at, f.release_at, "
    "f.released_at, f.accepted_at, "
    "IFNULL((SELECT e.occurred_at FROM fulfillment_events e WHERE e.fulfillment_id = f.id ORDER BY e.version DESC "
    "LIMIT 1), f.accepted_at), f.recipient_snapshot_json, "
    "(SELECT COUNT(*) FROM order_lines l WHERE l.order_id = f.order_id AND l.status = 'active'), "
    "CASE WHEN f.delivery_order_id IS NOT NULL AND EXISTS (SELECT 1 FROM delivery_amendment_price_approvals a "
    "WHERE a.delivery_order_id = f.delivery_order_id AND a.state = 'pending') THEN 1 ELSE 0 END, "
    "IFNULL(x.kind, ''), x.occurred_at, "
    "CASE WHEN f.state = 'problem' THEN IFNULL((SELECT e.reason_code FROM fulfillment_events e WHERE "
    "e.fulfillment_id = f.id AND e.to_state = 'problem' ORDER BY e.version DESC LIMIT 1), '') ELSE '' END, "
    "CASE WHEN f.state = 'problem' THEN IFNULL((SELECT e.reason FROM fulfillment_events e WHERE "
    "e.fulfillment_id = f.id AND e.to_state = 'problem' ORDER BY e.version DESC LIMIT 1), '') ELSE '' END, "
    "0 "
    "FROM fulfillments f LEFT JOIN delivery_intakes i ON i.delivery_order_id = f.delivery_order_id "
    "LEFT JOIN delivery_external_fulfillment_facts x ON x.rowid = (SELECT y.rowid FROM "
    "delivery_external_fulfillment_facts y WHERE y.delivery_order_id = f.delivery_order_id AND y.disposition IN "
    "('applied', 'awaiting_action') ORDER BY y.occurred_at DESC, y.recorded_at DESC LIMIT 1) "
    "WHERE f.id IN (";

// Open at the end in the same way, with columns in the order of scanIntakeRow. The declared total
// is the one JSON value left without a default, so that an absent price stays distinct from zero.
constexpr std::string_view kIntakeDetail =
    "SELECT i.delivery_order_id, IFNULL(i.order_id, ''), i.fulfillment_mode, i.state, i.version, i.integration_id, "
    "i.ready_at, i.received_at, IFNULL(json_extract(i.request_json, '$.recipient'), ''), "
    "IFNULL(json_array_length(i.request_json, '$.lines'), 0), json_extract(i.request_json, "
    "'$.declared_price.total_minor'), IFNULL(json_extract(i.request_json, '$.declared_price.currency'), ''), 1 "
    "FROM delivery_intakes i WHERE i.delivery_order_id IN (";

Status scanFulfillmentRow(sqldb::Rows& rows, delivery::WorklistRow& r) {
  std::optional<std::string> number_display, number_short, number_period, release_at, released_at, courier_at;
  std::optional<std::int64_t> number_seq;
  std::string ready_at, accepted_at, state_since;
  std::int64_t pending = 0, needs = 0;
  NORVA_TRY_VOID(rows.Scan(r.ID, r.OrderID, r.DeliveryOrderID, r.Origin, r.Mode, r.State, r.Version, number_display,
                           number_short, number_seq, number_period, r.IntegrationID, ready_at, release_at,
                           released_at, accepted_at, state_since, r.RecipientJSON, r.LinesCount, pending,
                           r.CourierKind, courier_at, r.ProblemCode, r.ProblemComment, needs));
  // The kind is set here and not selected; ListWorklist needs it to match the loaded row with its
  // key.
  r.Kind = delivery::kWorklistKindFulfillment;
  // The sequence decides whether there is a number at all. Without it the whole number stays
  // unset, even if a display text exists.
  if (number_seq) {
    r.Number = delivery::FulfillmentNumber{.Display = number_display.value_or(""),
                                           .Short = number_short.value_or(""),
                                           .Seq = *number_seq,
                                           .Period = number_period.value_or("")};
  }
  r.ReadyAt = RequiredTime(ready_at);
  r.ReleaseAt = optionalTime(release_at);
  r.ReleasedAt = optionalTime(released_at);
  r.AcceptedAt = RequiredTime(accepted_at);
  r.StateSince = RequiredTime(state_since);
  r.PendingPrice = pending != 0;
  r.CourierAt = optionalTime(courier_at);
  return Ok();
}

Status scanIntakeRow(sqldb::Rows& rows, delivery::WorklistRow& r) {
  std::string ready_at, received_at;
  std::optional<std::int64_t> declared;
  std::int64_t needs = 0;
  NORVA_TRY_VOID(rows.Scan(r.ID, r.OrderID, r.Mode, r.State, r.Version, r.IntegrationID, ready_at, received_at,
                           r.RecipientJSON, r.LinesCount, declared, r.DeclaredCurrency, needs));
  r.Kind = delivery::kWorklistKindIntake;
  // An intake has no id of its own in these queries: the delivery order id serves as both.
  r.DeliveryOrderID = r.ID;
  r.Origin = "system";
  r.ReadyAt = RequiredTime(ready_at);
  // Receipt stands in for acceptance, and the state is dated from the same moment.
  r.AcceptedAt = RequiredTime(received_at);
  r.StateSince = r.AcceptedAt;
  r.PendingPrice = r.State == "awaiting_price_approval";
  // A negative declared total is treated like a missing one and leaves the field unset.
  if (declared && *declared >= 0) r.DeclaredTotal = declared;
  return Ok();
}

}  // namespace worklist_repository

Result<std::vector<WorklistRow>> Repository::ListWorklist(const Context& ctx, const WorklistFilter& filter) {
  using namespace worklist_repository;
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  const worklistBranch page = worklistPageSQL(filter);
  NORVA_TRY(std::vector<worklistKey> keys,
            sqlite::NormalizeErr(sqlite::QueryAll<worklistKey>(
                runner, ctx, page.sql, page.args,
                [](sqldb::Rows& rows, worklistKey& k) { return rows.Scan(k.kind, k.id, k.group, k.sort); })));
  // The ids are split by kind because each kind has its own detail query. The order of the page
  // lives on in keys alone.
  std::vector<std::string> fulfillment_ids, intake_ids;
  for (const worklistKey& k : keys) {
    (k.kind == kWorklistKindIntake ? intake_ids : fulfillment_ids).push_back(k.id);
  }
  std::unordered_map<std::string, WorklistRow> loaded;
  const auto load = [&](std::string_view select, const std::vector<std::string>& ids, auto scan) -> Status {
    // Skips the query for a kind that has no id on this page.
    if (ids.empty()) return Ok();
    sqldb::Args args(ids.begin(), ids.end());
    NORVA_TRY(std::vector<WorklistRow> rows,
              sqlite::NormalizeErr(sqlite::QueryAll<WorklistRow>(
                  runner, ctx, std::string(select) + placeholders(ids.size()) + ")", args, scan)));
    for (WorklistRow& r : rows) {
      // The kind is part of the map key, so a fulfilment and an intake with the same id cannot
      // take each other's place.
      std::string key = r.Kind + "\n" + r.ID;
      loaded.emplace(std::move(key), std::move(r));
    }
    return Ok();
  };
  NORVA_TRY_VOID(load(kFulfillmentDetail, fulfillment_ids, scanFulfillmentRow));
  NORVA_TRY_VOID(load(kIntakeDetail, intake_ids, scanIntakeRow));
  std::vector<WorklistRow> out;
  out.reserve(keys.size());
  // The detail queries promise no order, so the page is rebuilt by walking the keys.
  for (const worklistKey& k : keys) {
    auto it = loaded.find(k.kind + "\n" + k.id);
    // Keys and details are read by separate statements. A key whose detail row is not found is
    // passed over, so a page can hold fewer rows than the limit without being the last.
    if (it == loaded.end()) continue;
    WorklistRow row = std::move(it->second);
    // Group and sort come from the key, not from the detail row, and give a caller the values that
    // a following cursor compares.
    row.Group = k.group;
    row.Sort = k.sort;
    out.push_back(std::move(row));
  }
  return out;
}

Result<WorklistCounters> Repository::CountWorklist(const Context& ctx, const WorklistFilter& filter) {
  using namespace worklist_repository;
  const worklistBranch keys = worklistKeysSQL(filter, true);
  struct StateCount {
    std::string state;
    std::int64_t count = 0;
    std::int64_t decisions = 0;
  };
  NORVA_TRY(std::vector<StateCount> counts,
            sqlite::NormalizeErr(sqlite::QueryAll<StateCount>(
                sqlite::StatementRunner(ctx, *db_), ctx,
                "SELECT state, COUNT(*), IFNULL(SUM(needs_decision), 0) FROM (" + keys.sql + ") GROUP BY state",
                keys.args,
                [](sqldb::Rows& rows, StateCount& c) { return rows.Scan(c.state, c.count, c.decisions); })));
  WorklistCounters out;
  for (const StateCount& c : counts) {
    // The grouping returns each state once, with fulfilments and intakes of the same state name
    // already added up, so a plain assignment loses nothing.
    out.ByState[c.state] = c.count;
    if (c.state != "rejected" && c.state != "expired" && c.state != "completed" && c.state != "cancelled") {
      out.Active += c.count;
    }
    // Decisions are summed apart from the states, so a problem with a pending approval counts
    // under its state and here as well.
    out.NeedsDecision += c.decisions;
  }
  return out;
}

Result<OrderLinePreviewMap> Repository::ListOrderLinePreviews(const Context& ctx,
                                                              const std::vector<std::string>& order_ids,
                                                              int per_order) {
  OrderLinePreviewMap out;
  if (order_ids.empty()) return out;
  sqldb::Args args(order_ids.begin(), order_ids.end());
  // The limit per order is bound after the ids because its question mark stands outside the inner
  // query.
  args.emplace_back(per_order);
  // Lines are numbered within each order by creation time, then id, and cut at the limit: with
  // five active lines and a limit of 3, the three oldest remain. INDEXED BY makes SQLite refuse
  // the statement if that index is missing or unusable, so the index must not be renamed alone.
  NORVA_TRY(std::vector<OrderLinePreview> lines,
            sqlite::NormalizeErr(sqlite::QueryAll<OrderLinePreview>(
                sqlite::StatementRunner(ctx, *db_), ctx,
                "SELECT order_id, name, quantity FROM (SELECT l.order_id, l.name, l.quantity, ROW_NUMBER() OVER "
                "(PARTITION BY l.order_id ORDER BY l.created_at, l.id) AS pos FROM order_lines l "
                "INDEXED BY order_lines_order_status WHERE l.order_id IN (" +
                    worklist_repository::placeholders(order_ids.size()) +
                    ") AND l.status = 'active') WHERE pos <= ? ORDER BY order_id, pos",
                args, [](sqldb::Rows& rows, OrderLinePreview& p) { return rows.Scan(p.OrderID, p.Name, p.Quantity); })));
  // Rows arrive sorted by order and position, so appending keeps the line order. An order without
  // active lines gets no entry in the map.
  for (OrderLinePreview& p : lines) {
    std::string id = p.OrderID;
    out[id].push_back(std::move(p));
  }
  return out;
}

Result<OrderPaymentFactsMap> Repository::ListOrderPaymentFacts(const Context& ctx,
                                                               const std::vector<std::string>& order_ids) {
  OrderPaymentFactsMap out;
  if (order_ids.empty()) return out;
  sqldb::Args args(order_ids.begin(), order_ids.end());
  // The paid check comes first and the issued precheck fills in where there is none. With a check
  // total of 2500 and a precheck total of 2400, the result is 2500. The external flag looks at
  // captured payments on any precheck of the order, not just the issued one.
  NORVA_TRY(std::vector<OrderPaymentFacts> facts,
            sqlite::NormalizeErr(sqlite::QueryAll<OrderPaymentFacts>(
                sqlite::StatementRunner(ctx, *db_), ctx,
                "SELECT o.id, CASE WHEN c.id IS NOT NULL OR p.id IS NOT NULL THEN 1 ELSE 0 END, "
                "IFNULL(c.currency_code, IFNULL(p.currency_code, '')), IFNULL(c.total, IFNULL(p.total, 0)), "
                "IFNULL(c.paid_total, IFNULL(p.paid_total, 0)), "
                "EXISTS (SELECT 1 FROM payments y JOIN prechecks q ON q.id = y.precheck_id WHERE q.order_id = o.id "
                "AND y.status = 'captured' AND y.settlement_scope = 'external'), "
                "EXISTS (SELECT 1 FROM financial_compensations fc WHERE fc.order_id = o.id) "
                "FROM orders o LEFT JOIN checks c ON c.order_id = o.id AND c.status = 'paid' "
                "LEFT JOIN prechecks p ON p.order_id = o.id AND p.status = 'issued' WHERE o.id IN (" +
                    worklist_repository::placeholders(order_ids.size()) + ")",
                args, [](sqldb::Rows& rows, OrderPaymentFacts& f) -> Status {
                  std::int64_t has = 0, external = 0, compensated = 0;
                  NORVA_TRY_VOID(rows.Scan(f.OrderID, has, f.Currency, f.TotalMinor, f.PaidMinor, external,
                                           compensated));
                  // Tells a real total of zero from an order with neither a paid check nor an
                  // issued precheck, where the amount is also 0.
                  f.HasTotal = has != 0;
                  f.ExternalPaid = external != 0;
                  f.Compensated = compensated != 0;
                  return Ok();
                })));
  for (OrderPaymentFacts& f : facts) {
    std::string id = f.OrderID;
    // emplace keeps the first row if the joins return an order more than once.
    out.emplace(std::move(id), std::move(f));
  }
  return out;
}

Result<std::string> Repository::WorklistRevision(const Context& ctx) {
  // Builds a text to compare with an earlier one. The highest rowids change as rows are appended,
  // and an empty table counts as 0. The preparation overrides are listed one by one with a flag
  // for not yet expired, so an entry going from "3:x:1" to "3:x:0" changes the revision by the
  // passing of time, without a write. The fixed order by restaurant is meant to keep equal data
  // giving equal text.
  return sqlite::QueryOne<std::string>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT (SELECT IFNULL(MAX(rowid), 0) FROM fulfillment_events) || '.' || "
      "(SELECT IFNULL(MAX(rowid), 0) FROM delivery_intake_events) || '.' || "
      "(SELECT IFNULL(MAX(rowid), 0) FROM delivery_external_fulfillment_facts) || '.' || "
      "(SELECT IFNULL(MAX(rowid), 0) FROM delivery_amendment_price_approvals) || '.' || "
      "(SELECT IFNULL(MAX(rowid), 0) FROM payments) || '.' || "
      "(SELECT IFNULL(MAX(rowid), 0) FROM financial_compensations) || '.' || "
      "IFNULL((SELECT group_concat(entry, ',') FROM (SELECT version || ':' || change_id || ':' || "
      "CASE WHEN julianday('now') < julianday(expires_at) THEN 1 ELSE 0 END AS entry FROM delivery_prep_override "
      "ORDER BY restaurant_id)), '')",
      {}, [](sqldb::Row& row, std::string& out) { return row.Scan(out); });
}

}  // namespace norva::delivery::store
