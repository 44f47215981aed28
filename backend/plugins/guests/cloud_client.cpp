/*
 * Turns calls on the guests cloud into gateway requests and the answers into typed results or
 * error kinds. Each public method builds a suffix and a query, passes them through exchange, and
 * decodes the body that exchange returns for a 2xx status. Policy, changes, intents, search and
 * get decode through Read, whose lenient field readers throw BadShape on a wrong type; Read
 * catches it, so no such exception reaches a caller. Visits are decoded by the shared record codec
 * instead. The client's only state is the gateway pointer, so calls need no particular order.
 */
#include "backend/plugins/guests/cloud_client.h"

#include "common/platform/json/codec.h"

namespace norva::guests {

namespace cloud_client {

using json::Json;

// The answers are read leniently: fields the node does not use are ignored; a field of the wrong type
// makes the answer undecodable.
struct BadShape {};

// Missing and null both read as an empty string, so a caller that must tell "absent" from "empty"
// has to test the key first, as ProfileOf does for display_name. The contains test comes before
// the indexing because a const object cannot grow a missing key.
std::string Text(const Json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return {};
  if (!j[key].is_string()) throw BadShape{};
  return j[key].get<std::string>();
}

// Absent or null gives 0. Only JSON integers pass: 3 is read, while "3" and 3.5 throw BadShape.
std::int64_t Int(const Json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return 0;
  if (!j[key].is_number_integer()) throw BadShape{};
  return j[key].get<std::int64_t>();
}

// Absent or null gives false, so a policy answer without local_storage_enabled is read as
// cloud-only.
bool Bool(const Json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return false;
  if (!j[key].is_boolean()) throw BadShape{};
  return j[key].get<bool>();
}

// Returns a reference into j, which must outlive the loop over it. The empty array is static so
// that the reference for an absent or null list stays valid after the return.
const Json& List(const Json& j, const char* key) {
  static const Json empty = Json::array();
  if (!j.contains(key) || j[key].is_null()) return empty;
  if (!j[key].is_array()) throw BadShape{};
  return j[key];
}

// Called before the field readers touch an element, so that an array entry such as 5 or "x" ends
// as BadShape.
void Object(const Json& j) {
  if (!j.is_object()) throw BadShape{};
}

// Shared by changes, search and get, so a profile is read the same way wherever it comes from. One
// malformed contact or address throws and discards the whole answer, not just that entry.
guestsport::Profile ProfileOf(const Json& j) {
  Object(j);
  guestsport::Profile p;
  p.ID = Text(j, "id");
  p.Revision = Int(j, "revision");
  // The null test keeps DisplayName unset for a guest without a name; calling Text directly would
  // store an empty string as a present name.
  if (j.contains("display_name") && !j["display_name"].is_null()) p.DisplayName = Text(j, "display_name");
  // Only the presence of a non-null tombstoned_at counts; its value is neither parsed nor kept.
  p.Tombstoned = j.contains("tombstoned_at") && !j["tombstoned_at"].is_null();
  for (const Json& c : List(j, "contacts")) {
    Object(c);
    p.Contacts.push_back({Text(c, "kind"), Text(c, "value"), Bool(c, "verified")});
  }
  for (const Json& a : List(j, "addresses")) {
    Object(a);
    p.Addresses.push_back({Text(a, "address_line"), Text(a, "details"), Text(a, "comment")});
  }
  return p;
}

// Uses the same kind as an outage, so callers branching on the kind treat an undecodable answer
// like an unreachable cloud; only the message differs.
Error InvalidResponse() { return Wrap(guestsport::kErrGuestsCloudUnavailable, "invalid cloud response"); }

// Parses the body and reads it with the reader; an unreadable body is "invalid cloud response".
template <class F>
auto Read(const std::string& body, F reader) -> Result<decltype(reader(std::declval<const Json&>()))> {
  // The parsed document lives only in this call, so a reader must return values that own their
  // data, not references into the JSON.
  auto parsed = json::ParseWhole(body);
  if (!parsed) return Fail(InvalidResponse());
  try {
    Object(*parsed);
    return reader(*parsed);
  } catch (const BadShape&) {
    return Fail(InvalidResponse());
  } catch (const Json::exception&) {
    return Fail(InvalidResponse());
  }
}

// Every level is type-checked before it is read, so a body that is empty, not JSON or shaped
// differently yields an empty code instead of an exception. The status alone then decides the
// error in exchange.
std::string ErrorCodeOf(const std::string& body) {
  auto parsed = json::ParseWhole(body);
  if (!parsed || !parsed->is_object()) return {};
  const Json& j = *parsed;
  if (!j.contains("error") || !j["error"].is_object()) return {};
  const Json& e = j["error"];
  if (!e.contains("code") || !e["code"].is_string()) return {};
  return e["code"].get<std::string>();
}

}  // namespace cloud_client

namespace cloudinternal {

std::string escapeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: bytes above 127 would be negative as signed char and c >> 4 would
  // index outside kHex. For "/" (0x2F) the high half is 2 and the low half 15, giving "%2F". UTF-8
  // text is escaped byte by byte.
  for (unsigned char c : segment) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace cloudinternal

Result<std::string> cloudClient::exchange(const Context& ctx, std::string_view method, std::string_view suffix, query q,
                                          std::string body) const {
  if (!gateway_) return Fail(Wrap(guestsport::kErrGuestsCloudUnavailable, "no cloud gateway"));
  edgeplugin::CloudRequest request{std::string(method), std::string(kCloudPrefix) + std::string(suffix), std::move(q),
                                   std::move(body)};
  edgeplugin::CloudResponse response;
  // A gateway failure means there is no HTTP status to map. An outage is wrapped so that both the
  // directory's kind and the gateway's own kind can still be recognised with Is.
  if (Status sent = gateway_->Do(ctx, request, response); !sent) {
    if (Is(sent.error(), edgeplugin::kErrCloudUnavailable)) {
      return Fail(Wrap(guestsport::kErrGuestsCloudUnavailable, sent.error()));
    }
    return Fail(sent.error());
  }
  const std::int64_t status = response.Status;
  if (status >= 200 && status <= 299) return std::move(response.Body);
  const std::string code = cloud_client::ErrorCodeOf(response.Body);
  // The two 409 codes with their own kinds must be tested before the general 409 line below, which
  // would otherwise report them as a plain conflict.
  if (status == 409 && code == "GUESTS_LOCAL_STORAGE_DISABLED") return Fail(kErrLocalStorageDisabled);
  if (status == 404) return Fail(guestsport::kErrGuestNotFound);
  if (status == 401 || status == 403) return Fail(Wrap(kErrCloudDenied, fmt::format("HTTP {} {}", status, code)));
  if (status == 409 && code == "VERSION_CONFLICT") return Fail(guestsport::kErrGuestVersionConflict);
  if (status == 409) return Fail(Wrap(guestsport::kErrGuestConflict, code));
  if (status >= 500) return Fail(Wrap(guestsport::kErrGuestsCloudUnavailable, fmt::format("cloud HTTP {}", status)));
  return Fail(Wrap(guestsport::kErrInvalidGuestData, fmt::format("cloud HTTP {} {}", status, code)));
}

Result<cloudPolicyResult> cloudClient::policy(const Context& ctx) const {
  NORVA_TRY(std::string body, exchange(ctx, "GET", "/storage-policy", {}, {}));
  // The mode is derived from the flag alone; a "mode" field in the answer is not consulted.
  return cloud_client::Read(body, [](const json::Json& j) {
    return cloudPolicyResult{cloud_client::Bool(j, "local_storage_enabled") ? std::string(guestsport::kModeEdgeReplica)
                                                                            : std::string(guestsport::kModeCloudOnly),
                             cloud_client::Int(j, "revision")};
  });
}

Result<cloudChangesResult> cloudClient::changes(const Context& ctx, std::int64_t cursor, int page_size) const {
  NORVA_TRY(std::string body, exchange(ctx, "GET", "/changes",
                                       {{"after", {std::to_string(cursor)}}, {"limit", {std::to_string(page_size)}}}, {}));
  return cloud_client::Read(body, [](const json::Json& j) {
    cloudChangesResult page;
    for (const json::Json& item : cloud_client::List(j, "items")) {
      cloud_client::Object(item);
      // Each change wraps its profile in an item, unlike search, whose items are the profiles
      // themselves. An item without the key makes the page undecodable rather than being skipped.
      if (!item.contains("profile")) throw cloud_client::BadShape{};
      page.Items.push_back(cloud_client::ProfileOf(item["profile"]));
    }
    page.NextCursor = cloud_client::Int(j, "next_cursor");
    page.PolicyRevision = cloud_client::Int(j, "policy_revision");
    return page;
  });
}

// A rejected intent is a successful Result here, with the reason in ErrorCode, so callers must
// look at Status before treating the edit as done.
Result<cloudIntentResult> cloudClient::sendIntent(const Context& ctx, std::string_view body) const {
  NORVA_TRY(std::string answer, exchange(ctx, "POST", "/intents", {}, std::string(body)));
  NORVA_TRY(cloudIntentResult result, cloud_client::Read(answer, [](const json::Json& j) {
              cloudIntentResult r;
              r.Status = cloud_client::Text(j, "status");
              r.ErrorCode = cloud_client::Text(j, "error_code");
              r.ProfileID = cloud_client::Text(j, "profile_id");
              // Leaves the revision unset when the cloud sends none, so it is not confused with a
              // revision of 0.
              if (j.contains("profile_revision") && !j["profile_revision"].is_null()) {
                r.ProfileRevision = cloud_client::Int(j, "profile_revision");
              }
              return r;
            }));
  // Guarantees callers exactly two statuses. An answer such as "queued" parses correctly but is
  // refused here with its own message.
  if (result.Status != "applied" && result.Status != "rejected") {
    return Fail(Wrap(guestsport::kErrGuestsCloudUnavailable, "invalid intent result"));
  }
  return result;
}

Result<guestsport::SearchPage> cloudClient::search(const Context& ctx, std::string_view text, std::string_view after,
                                                   int limit) const {
  // Empty text and cursor are left out of the query instead of being sent as empty parameters. The
  // empty suffix below addresses the prefix itself.
  query q{{"limit", {std::to_string(limit)}}};
  if (!text.empty()) q["query"] = {std::string(text)};
  if (!after.empty()) q["after"] = {std::string(after)};
  NORVA_TRY(std::string body, exchange(ctx, "GET", "", std::move(q), {}));
  return cloud_client::Read(body, [](const json::Json& j) {
    guestsport::SearchPage page;
    for (const json::Json& item : cloud_client::List(j, "items")) page.Items.push_back(cloud_client::ProfileOf(item));
    page.NextAfter = cloud_client::Text(j, "next_after");
    return page;
  });
}

Result<guestsport::Profile> cloudClient::get(const Context& ctx, std::string_view profile_id) const {
  // Escaping keeps the id within one path segment: "a/b c" becomes "a%2Fb%20c", where a raw slash
  // would address a different path.
  NORVA_TRY(std::string body, exchange(ctx, "GET", "/" + cloudinternal::escapeSegment(profile_id), {}, {}));
  return cloud_client::Read(body, [](const json::Json& j) { return cloud_client::ProfileOf(j); });
}

Result<guestsport::VisitPage> cloudClient::visits(const Context& ctx, std::string_view profile_id, int limit,
                                                  int offset) const {
  NORVA_TRY(std::string body,
            exchange(ctx, "GET", "/" + cloudinternal::escapeSegment(profile_id) + "/visits",
                     {{"limit", {std::to_string(limit)}}, {"offset", {std::to_string(offset)}}}, {}));
  auto page = json::DecodeText<guestsport::VisitPage>(body);
  if (!page) return Fail(cloud_client::InvalidResponse());
  return std::move(*page);
}

}  // namespace norva::guests
