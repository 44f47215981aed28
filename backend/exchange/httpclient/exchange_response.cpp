// Reading an exchange answer: the strict shape check of version 3, the lenient decoding of the
// members this node reads (unknown members are ignored, a known member of the wrong type is not), the
// merge of the flat and the nested members, and the mapping of the acknowledgement items. Parts that
// are handed on unchanged (package payloads, delivery commands and diagnostics) keep their bytes.

#include <fmt/format.h>

#include <limits>
#include <set>

#include "backend/exchange/httpclient/client.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/platform/json/raw_json.h"

namespace norva::exchange::httpclient {

namespace exchange_response {

using json::Json;

// Turns the body of an exchange answer into one SyncExchangeResponse, or an error that tells the
// caller whether a retry makes sense. ParseExchangeResponse drives it: a version 3 body is first
// checked as raw text and its command section cut out, then the rest is parsed into a tree and
// decoded, then the protocol is compared, and only then are the fence, commands, diagnostics and
// ACKs taken from the kept text. The helpers pass views and pointers into the body and the tree,
// so both must outlive the decoding. JSON and type errors stay retryable, while a wrong version 3
// shape or protocol is reported as non-retryable.
constexpr char kMalformedV3[] = "cloud v3 command_exchange is unsupported or malformed";
// Applies to each list of the command section separately: 50 entries pass, 51 refuse the whole
// answer.
constexpr std::size_t kMaxV3Entries = 50;
// Counted in bytes after the surrounding space is trimmed, for one diagnostic entry, not for the
// list.
constexpr std::size_t kMaxDiagnosticBytes = 8192;

Error TypeError(const Json& value, std::string_view key, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", json::TypeName(value), key, type);
}

// Typed members of a decoded object: absent and null leave the default, another type is an error.
Status ReadText(const Json& object, const char* key, std::string& out) {
  // The text is copied untrimmed, and out is written only on success. Because an absent member
  // leaves out as it was, a caller that reuses a variable must clear it first.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(TypeError(*it, key, "string"));
  out = it->get<std::string>();
  return Ok();
}

// Reads an integer of any width and refuses one that does not fit instead of truncating it. With a
// 32-bit signed Int, 3000000000 is a type error, not a negative number. A number held as floating
// point is refused too, whatever its value.
template <class Int>
Status ReadInt(const Json& object, const char* key, Int& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  // Unsigned values are compared as 64-bit unsigned before any narrowing; read as signed, one
  // above the signed 64-bit maximum would turn negative and slip past the upper bound.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return Fail(TypeError(*it, key, "int"));
    out = static_cast<Int>(v);
    return Ok();
  }
  if (!it->is_number_integer()) return Fail(TypeError(*it, key, "int"));
  const auto v = it->get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
    return Fail(TypeError(*it, key, "int"));
  }
  out = static_cast<Int>(v);
  return Ok();
}

Status ReadBool(const Json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Fail(TypeError(*it, key, "bool"));
  out = it->get<bool>();
  return Ok();
}

// A member that must be an object or an array when present; null counts as absent.
Result<const Json*> ReadNested(const Json& object, const char* key, bool array) {
  // The returned pointer leads into the given tree and is valid only as long as that tree. A null
  // pointer means absent and is not an error, so callers must test for it before use.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  if (array ? !it->is_array() : !it->is_object()) return Fail(TypeError(*it, key, array ? "array" : "object"));
  return &*it;
}

// Replaces the list rather than adding to it: out is emptied even when the member is absent.
// DecodeLenient relies on this when a section takes the place of the flat member.
Status ReadTextList(const Json& object, const char* key, std::vector<std::string>& out) {
  NORVA_TRY(const Json* list, ReadNested(object, key, true));
  out.clear();
  if (list == nullptr) return Ok();
  for (const Json& v : *list) {
    // A null entry becomes an empty text, so the entries after it keep their positions.
    if (v.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!v.is_string()) return Fail(TypeError(v, key, "string"));
    out.push_back(v.get<std::string>());
  }
  return Ok();
}

// The raw text of a member of a raw object, after the object's own lookup; empty when absent.
std::string_view RawChild(std::string_view object_text, std::string_view key) {
  // The result is a view into object_text, not a copy. Text that cannot be read as an object gives
  // the same empty view as a missing member, so callers cannot tell the two apart here.
  auto members = json::RawObjectMembers(object_text);
  if (!members) return {};
  return json::RawMemberValue(*members, key);
}

// Treats a missing member and a literal null alike, also with space around the null.
bool IsRawNull(std::string_view raw) { return raw.empty() || TrimSpace(raw) == "null"; }

// ---- The strict shape of a version 3 answer ------------------------------------------------------

// The answer's outer structure is read with no nesting bound of its own: an offered command nested
// past the reader's depth reaches the stage, which refuses that command alone, instead of taking the
// commands beside it down with it. Everything else of the answer keeps the usual bound.
constexpr int kAnswerMaxDepth = std::numeric_limits<int>::max();

// What the shape check found, as views into the body. It must not be used after the body is gone,
// and ParseExchangeResponse also relies on the position of the section view to cut the section
// out.
struct V3Section {
  std::string_view section;  // the command section's text within the body
  std::vector<std::string_view> commands;
  // Unset when the answer has no diagnostics or a null; an empty list is kept as a set, empty
  // value.
  std::optional<std::vector<std::string_view>> diagnostics;
  // Both ACK lists are kept as the text of the whole array and are split again when they are
  // decoded.
  std::string_view result_acks;
  std::string_view projection_acks;
  std::string_view fence;
};

// Splits a raw array and checks its length. Absent and null fail, so a list that may be missing
// has to be tested with IsRawNull before the call, while an empty array passes. The depth bound is
// a parameter because only the command list is read without the usual one.
bool ListWithin(std::string_view raw, std::vector<std::string_view>* out, int max_depth = json::kRawJSONMaxDepth) {
  if (IsRawNull(raw)) return false;
  auto elements = json::RawArrayElements(raw, max_depth);
  if (!elements || elements->size() > kMaxV3Entries) return false;
  if (out != nullptr) *out = std::move(*elements);
  return true;
}

// Looks at the size and the first character only: an entry starting with an opening brace passes,
// a text, number or array does not. With a limit of 8192, an entry of 8192 bytes passes and one of
// 8193 fails.
bool EntryWithin(std::string_view entry, std::size_t limit) {
  const std::string_view trimmed = TrimSpace(entry);
  return !trimmed.empty() && trimmed.size() <= limit && trimmed.front() == '{';
}

// Checks the answer on its raw text, before any tree exists, and returns nothing on the first
// breach. Unknown members are refused at the top level, in the command section and in the fence,
// so a new member of the protocol must be added to these sets before an answer may carry it.
std::optional<V3Section> ValidateV3ResponseShape(std::string_view body) {
  static const std::set<std::string, std::less<>> kTopLevel = {"protocol_version", "status",  "edge_to_cloud",
                                                               "cloud_to_edge",    "node",    "command_exchange"};
  static const std::set<std::string, std::less<>> kSection = {"commands",  "result_acks", "next_poll_after_ms",
                                                              "delivery_projection_acks", "sync_diagnostics",
                                                              "fence"};
  auto top = json::RawObjectMembers(body, kAnswerMaxDepth);
  if (!top) return std::nullopt;
  for (const json::RawMember& m : *top) {
    if (!kTopLevel.contains(m.Key)) return std::nullopt;
  }
  const std::string_view section_text = json::RawMemberValue(*top, "command_exchange");
  // The command section is required in version 3, even when it has nothing to offer.
  if (IsRawNull(section_text)) return std::nullopt;
  auto section = json::RawObjectMembers(section_text, kAnswerMaxDepth);
  if (!section) return std::nullopt;
  for (const json::RawMember& m : *section) {
    if (!kSection.contains(m.Key)) return std::nullopt;
  }
  V3Section out;
  out.section = section_text;
  // The two ACK lists are split here only to check their presence, length and nesting; their
  // entries are decoded later from the text kept below.
  std::vector<std::string_view> ignored;
  if (!ListWithin(json::RawMemberValue(*section, "commands"), &out.commands, kAnswerMaxDepth)) return std::nullopt;
  if (!ListWithin(json::RawMemberValue(*section, "result_acks"), &ignored)) return std::nullopt;
  if (!ListWithin(json::RawMemberValue(*section, "delivery_projection_acks"), &ignored)) return std::nullopt;
  out.result_acks = json::RawMemberValue(*section, "result_acks");
  out.projection_acks = json::RawMemberValue(*section, "delivery_projection_acks");
  // The poll interval must be an integer within 100 to 60000 ms.
  auto poll = json::ParseWhole(json::RawMemberValue(*section, "next_poll_after_ms"));
  // An absent interval is refused as well. 100 and 60000 pass, 99 and 60001 do not, and neither
  // does a number with a fraction.
  if (!poll || !poll->is_number_integer() || poll->get<std::int64_t>() < 100 || poll->get<std::int64_t>() > 60000) {
    return std::nullopt;
  }
  const std::string_view diagnostics = json::RawMemberValue(*section, "sync_diagnostics");
  if (!IsRawNull(diagnostics)) {
    std::vector<std::string_view> entries;
    if (!ListWithin(diagnostics, &entries)) return std::nullopt;
    for (std::string_view e : entries) {
      // One entry that is too large or not an object refuses the whole answer, unlike an offered
      // command.
      if (!EntryWithin(e, kMaxDiagnosticBytes)) return std::nullopt;
    }
    out.diagnostics = std::move(entries);
  }
  // An offered command goes on to the stage whatever its size (the body's 8 MiB bound holds), its kind
  // of JSON value and its nesting: the stage refuses one over 1 MiB, one that is not an object and one
  // nested too deep by itself, so it does not take the commands beside it down with it.
  // The fence decodes strictly as well.
  out.fence = json::RawMemberValue(*section, "fence");
  // The fence is optional. Only its member names are checked here; the types and values follow in
  // ParseExchangeResponse.
  if (!IsRawNull(out.fence)) {
    auto fence = json::RawObjectMembers(out.fence);
    if (!fence) return std::nullopt;
    for (const json::RawMember& m : *fence) {
      if (m.Key != "target_node_id" && m.Key != "assignment_generation" && m.Key != "state") return std::nullopt;
    }
  }
  return out;
}

// ---- Pieces of the answer ------------------------------------------------------------------------

Result<CloudPackage> DecodePackage(const Json& p, std::string_view raw) {
  // Takes the same package twice, as a tree node for the typed members and as text for the
  // payload. Both must stand for the same list element, which DecodePackages sees to.
  if (!p.is_object()) return Fail(Errorf("json: cannot unmarshal {} into a cloud package", json::TypeName(p)));
  CloudPackage out;
  NORVA_TRY_VOID(ReadText(p, "package_id", out.PackageID));
  NORVA_TRY_VOID(ReadText(p, "stream_name", out.StreamName));
  NORVA_TRY_VOID(ReadText(p, "node_device_id", out.NodeDeviceID));
  NORVA_TRY_VOID(ReadText(p, "restaurant_id", out.RestaurantID));
  NORVA_TRY_VOID(ReadText(p, "sync_mode", out.SyncMode));
  NORVA_TRY_VOID(ReadText(p, "full_snapshot_reason", out.FullSnapshotReason));
  NORVA_TRY_VOID(ReadInt(p, "cloud_version", out.CloudVersion));
  NORVA_TRY_VOID(ReadInt(p, "from_revision", out.FromRevision));
  NORVA_TRY_VOID(ReadInt(p, "to_revision", out.ToRevision));
  NORVA_TRY_VOID(ReadBool(p, "snapshot_replace", out.SnapshotReplace));
  NORVA_TRY_VOID(ReadInt(p, "schema_version", out.SchemaVersion));
  NORVA_TRY_VOID(ReadText(p, "payload_sha256", out.PayloadSHA256));
  NORVA_TRY_VOID(ReadText(p, "canonical_sha256", out.CanonicalSHA256));
  NORVA_TRY_VOID(ReadInt(p, "item_count", out.ItemCount));
  NORVA_TRY_VOID(ReadInt(p, "payload_size_bytes", out.PayloadSizeBytes));
  NORVA_TRY_VOID(ReadText(p, "checkpoint_token", out.CheckpointToken));
  NORVA_TRY_VOID(ReadText(p, "cloud_updated_at", out.CloudUpdatedAt));
  // Taken from the text and not written out again from the tree, so that spacing, member order and
  // number notation stay as they were sent.
  out.PayloadJSON = std::string(RawChild(raw, "payload_json"));
  return out;
}

// Walks the parsed list and the raw list side by side and pairs them by index. One bad package
// fails the whole list.
Result<std::vector<CloudPackage>> DecodePackages(const Json* list, std::string_view raw_list) {
  std::vector<CloudPackage> packages;
  if (list == nullptr) return packages;
  auto raw = json::RawArrayElements(raw_list);
  // Guards the pairing: if the raw text yields another number of elements than the tree, a package
  // could get its neighbour's payload or the index could run past the end.
  if (!raw || raw->size() != list->size()) return Fail(Error::New("cloud packages could not be read"));
  for (std::size_t i = 0; i < list->size(); ++i) {
    NORVA_TRY(CloudPackage p, DecodePackage((*list)[i], (*raw)[i]));
    packages.push_back(std::move(p));
  }
  return packages;
}

// An absent or null identity gives an unset value, while an empty object gives a set one with its
// default members.
Result<std::optional<TerminalIdentity>> DecodeIdentity(const Json& holder) {
  NORVA_TRY(const Json* object, ReadNested(holder, "terminal_identity", false));
  if (object == nullptr) return std::optional<TerminalIdentity>();
  TerminalIdentity t;
  NORVA_TRY_VOID(ReadText(*object, "display_name", t.DisplayName));
  NORVA_TRY_VOID(ReadInt(*object, "display_name_version", t.DisplayNameVersion));
  NORVA_TRY_VOID(ReadText(*object, "lifecycle_state", t.LifecycleState));
  t.DisplayName = std::string(TrimSpace(t.DisplayName));
  t.LifecycleState = std::string(TrimSpace(t.LifecycleState));
  return std::optional<TerminalIdentity>(std::move(t));
}

// An acknowledgement item as received, before MapAckItem judges it. The flag tells an item without
// a nested ack from one whose ack has no status.
struct AckItem {
  std::string client_item_id, status, error_code, message_key;
  bool ack_present = false;
  std::string ack_status;
};

// Only types are checked here. An item of the wrong type fails the whole answer, whereas an odd
// status passes and is judged for that item alone by MapAckItem.
Result<std::vector<AckItem>> DecodeAckItems(const Json* list) {
  std::vector<AckItem> items;
  if (list == nullptr) return items;
  for (const Json& v : *list) {
    if (!v.is_object()) return Fail(Errorf("json: cannot unmarshal {} into an acknowledgement item", json::TypeName(v)));
    AckItem item;
    NORVA_TRY_VOID(ReadText(v, "client_item_id", item.client_item_id));
    NORVA_TRY_VOID(ReadText(v, "status", item.status));
    NORVA_TRY_VOID(ReadText(v, "error_code", item.error_code));
    NORVA_TRY_VOID(ReadText(v, "message_key", item.message_key));
    NORVA_TRY(const Json* ack, ReadNested(v, "ack", false));
    if (ack != nullptr) {
      item.ack_present = true;
      // The event id is read for its type only; its value is dropped.
      std::string ignored;
      NORVA_TRY_VOID(ReadText(*ack, "status", item.ack_status));
      NORVA_TRY_VOID(ReadText(*ack, "event_id", ignored));
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Maps one item to a result that starts as retryable, so whatever is not clearly accepted or
// rejected will be sent again rather than counted as done.
BatchSendResult MapAckItem(const AckItem& item) {
  BatchSendResult r{std::string(TrimSpace(item.client_item_id)), kBatchRetryable, ""};
  // The outer status is compared without regard to case and surrounding space; the nested one
  // below must match exactly.
  const std::string verdict = ToLowerASCII(TrimSpace(item.status));
  std::string reason(TrimSpace(item.error_code));
  // The reason comes from the error code, then the message key, and at last a fixed text of the
  // branch. An item with an empty code and the key "x" gets the reason "x".
  if (reason.empty()) reason = std::string(TrimSpace(item.message_key));
  if (verdict == kBatchAccepted) {
    // Acceptance needs both statuses. An item that claims it without a matching nested ack stays
    // retryable, with a reason that says why.
    if (item.ack_present && item.ack_status == kBatchAccepted) {
      r.Status = kBatchAccepted;
    } else {
      r.Reason = "cloud exchange ack item has invalid accepted payload";
    }
  } else if (verdict == kBatchRejected) {
    r.Status = kBatchRejected;
    r.Reason = reason.empty() ? "cloud exchange item rejected" : reason;
  } else if (verdict == kBatchRetryable) {
    r.Reason = reason.empty() ? "cloud exchange item retryable" : reason;
  } else {
    r.Reason = "cloud exchange item status is unknown";
  }
  return r;
}

// One entry of "result_acks" or "delivery_projection_acks": exactly the four keys of its kind.
Result<json::Json> ExactACK(std::string_view raw, std::initializer_list<std::string_view> keys) {
  // Refuses keys outside the given list; a missing key is left to the completeness check of the
  // caller. The names are checked on the text because the typed readers would pass over an unknown
  // one in silence.
  NORVA_TRY(std::vector<json::RawMember> members, json::RawObjectMembers(raw));
  for (const json::RawMember& m : members) {
    if (std::find(keys.begin(), keys.end(), m.Key) == keys.end()) return Fail(Errorf("unknown field {}", Quote(m.Key)));
  }
  return json::ParseWhole(raw);
}

Result<Time> ReadTime(const Json& object, const char* key) {
  std::string text;
  NORVA_TRY_VOID(ReadText(object, key, text));
  // Absent, null and empty text all give the zero time, which the ACK decoders treat as missing.
  // Other text must parse or the read fails.
  if (text.empty()) return Time{};
  return ParseRFC3339(text);
}

// Decodes one entry and demands all of its members: a non-empty id, a revision from 1, a hash of
// 64 characters and a commit time. The error text is not passed on, since ParseExchangeResponse
// replaces it with its own.
Result<DeliveryResultACK> DecodeResultACK(std::string_view raw) {
  NORVA_TRY(Json j, ExactACK(raw, {"command_id", "result_revision", "result_hash", "committed_at"}));
  DeliveryResultACK a;
  NORVA_TRY_VOID(ReadText(j, "command_id", a.CommandID));
  NORVA_TRY_VOID(ReadInt(j, "result_revision", a.ResultRevision));
  NORVA_TRY_VOID(ReadText(j, "result_hash", a.ResultHash));
  NORVA_TRY(a.CommittedAt, ReadTime(j, "committed_at"));
  if (a.CommandID.empty() || a.ResultRevision < 1 || a.ResultHash.size() != 64 || a.CommittedAt == Time{}) {
    return Fail(Error::New("incomplete"));
  }
  return a;
}

// Follows the same rules as DecodeResultACK, with the projection's id, revision and hash.
Result<DeliveryProjectionACK> DecodeProjectionACK(std::string_view raw) {
  NORVA_TRY(Json j, ExactACK(raw, {"projection_id", "edge_revision", "projection_hash", "committed_at"}));
  DeliveryProjectionACK a;
  NORVA_TRY_VOID(ReadText(j, "projection_id", a.ProjectionID));
  NORVA_TRY_VOID(ReadInt(j, "edge_revision", a.EdgeRevision));
  NORVA_TRY_VOID(ReadText(j, "projection_hash", a.ProjectionHash));
  NORVA_TRY(a.CommittedAt, ReadTime(j, "committed_at"));
  if (a.ProjectionID.empty() || a.EdgeRevision < 1 || a.ProjectionHash.size() != 64 || a.CommittedAt == Time{}) {
    return Fail(Error::New("incomplete"));
  }
  return a;
}

// Everything the lenient decoding reads, type-checked; a failure is the transient "not valid JSON".
Status DecodeLenient(const Json& body, std::string_view raw_body, bool v3, SyncExchangeResponse& out) {
  // Reads the flat members first and then lets the sections override them, so a flat member of the
  // wrong type fails the answer even when a section replaces it. On failure out may be partly
  // filled and must be dropped, as the caller does.
  NORVA_TRY_VOID(ReadText(body, "status", out.Status));
  NORVA_TRY(const Json* flat_acks, ReadNested(body, "edge_acks", true));
  NORVA_TRY(const Json* flat_packages, ReadNested(body, "cloud_packages", true));
  std::vector<std::string> confirmed;
  NORVA_TRY_VOID(ReadTextList(body, "confirmed_package_acks", confirmed));
  std::string app_version;
  NORVA_TRY_VOID(ReadText(body, "cloud_app_version", app_version));
  NORVA_TRY(std::optional<TerminalIdentity> identity, DecodeIdentity(body));
  NORVA_TRY(const Json* edge_to_cloud, ReadNested(body, "edge_to_cloud", false));
  NORVA_TRY(const Json* cloud_to_edge, ReadNested(body, "cloud_to_edge", false));
  NORVA_TRY(const Json* node, ReadNested(body, "node", false));

  // A present section replaces the flat members, also when it lacks them.
  const Json* ack_list = flat_acks;
  if (edge_to_cloud != nullptr) {
    std::string ignored;
    NORVA_TRY_VOID(ReadText(*edge_to_cloud, "status", ignored));
    // Assigns null when the section has no items, which drops the flat list and leaves no
    // acknowledgements.
    NORVA_TRY(ack_list, ReadNested(*edge_to_cloud, "items", true));
  }
  const Json* package_list = flat_packages;
  std::string_view raw_packages = RawChild(raw_body, "cloud_packages");
  if (cloud_to_edge != nullptr) {
    std::string ignored;
    NORVA_TRY_VOID(ReadText(*cloud_to_edge, "status", ignored));
    NORVA_TRY(package_list, ReadNested(*cloud_to_edge, "packages", true));
    NORVA_TRY_VOID(ReadTextList(*cloud_to_edge, "confirmed_package_acks", confirmed));
    // The raw text must move to the section together with package_list. Were it left on the flat
    // member, the lists would differ in length or pair packages with foreign payloads.
    raw_packages = RawChild(RawChild(raw_body, "cloud_to_edge"), "packages");
  }
  if (node != nullptr) {
    std::string ignored;
    // ReadText leaves its target alone when the member is absent, so without this a node section
    // lacking the version would keep the flat one.
    app_version.clear();
    NORVA_TRY_VOID(ReadText(*node, "status", ignored));
    NORVA_TRY_VOID(ReadText(*node, "cloud_app_version", app_version));
    NORVA_TRY(identity, DecodeIdentity(*node));
    NORVA_TRY(const Json* hint, ReadNested(*node, "delivery_assignment", false));
    // In a version 2 answer the hint must still be an object or null, but its members are neither
    // read nor handed on.
    if (hint != nullptr && v3) {
      DeliveryAssignmentHint h;
      NORVA_TRY_VOID(ReadText(*hint, "state", h.State));
      NORVA_TRY_VOID(ReadText(*hint, "target_node_id", h.TargetNodeID));
      NORVA_TRY_VOID(ReadInt(*hint, "assignment_generation", h.AssignmentGeneration));
      out.DeliveryAssignment = std::move(h);
    }
  }
  // The lists are decoded only now, when it is settled whether the flat or the nested one counts.
  NORVA_TRY(std::vector<AckItem> items, DecodeAckItems(ack_list));
  NORVA_TRY(out.CloudPackages, DecodePackages(package_list, raw_packages));
  out.ConfirmedPackageACKs = std::move(confirmed);
  out.CloudAppVersion = std::string(TrimSpace(app_version));
  out.TerminalIdentity = std::move(identity);
  out.Status = std::string(TrimSpace(out.Status));
  out.EdgeAcks.reserve(items.size());
  for (const AckItem& item : items) out.EdgeAcks.push_back(MapAckItem(item));
  return Ok();
}

}  // namespace exchange_response

// Parses an answer to a request made in protocol_version. The order of the steps decides which
// error wins: for version 3 the shape comes first, so an answer without a command section is
// reported as malformed before its protocol is looked at, and a type error is reported before a
// protocol mismatch.
Result<SyncExchangeResponse> ParseExchangeResponse(std::string_view body, std::string_view protocol_version) {
  namespace er = exchange_response;
  const bool v3 = protocol_version == kSyncExchangeV3;
  std::optional<er::V3Section> section;
  if (v3) {
    section = er::ValidateV3ResponseShape(body);
    if (!section) return Fail(NewNonRetryableError(er::kMalformedV3));
  }
  SyncExchangeResponse out;
  // The members read leniently never include the command section, whose parts are taken as their
  // text: the tree is built of the answer with the section left out, so that what an offered command
  // holds cannot make the rest of the answer unreadable.
  std::string without_section;
  // Points at the body itself or at the shortened copy. The tree and the raw payload lookup must
  // both use this same text, and the copy is declared out here so that it outlives them.
  std::string_view lenient_body = body;
  if (section) {
    // Works because the section is a view into this very body; a copied section would make the
    // pointer difference meaningless.
    const auto at = static_cast<std::size_t>(section->section.data() - body.data());
    without_section.reserve(body.size());
    // Puts a null in place of the section, which keeps the object well formed. With a section of
    // 20 bytes at offset 30, the result is bytes 0 to 29, then null, then the body from byte 50.
    without_section.append(body.substr(0, at)).append("null").append(body.substr(at + section->section.size()));
    lenient_body = without_section;
  }
  auto parsed = json::ParseWhole(lenient_body);
  if (!parsed) return Fail(Wrap("cloud exchange response is not valid JSON", parsed.error()));
  if (!parsed->is_object()) {
    return Fail(Errorf("cloud exchange response is not valid JSON: json: cannot unmarshal {} into value",
                       json::TypeName(*parsed)));
  }
  std::string answer_protocol;
  if (Status read = er::ReadText(*parsed, "protocol_version", answer_protocol); !read) {
    return Fail(Wrap("cloud exchange response is not valid JSON", read.error()));
  }
  if (Status decoded = er::DecodeLenient(*parsed, lenient_body, v3, out); !decoded) {
    return Fail(Wrap("cloud exchange response is not valid JSON", decoded.error()));
  }
  // The answer must name the version that was asked for, and that version must be one of the two
  // known here. A missing protocol_version reads as empty text and is refused as well.
  if (answer_protocol != protocol_version ||
      (answer_protocol != kSyncExchangeV2 && answer_protocol != kSyncExchangeV3)) {
    return Fail(NewNonRetryableError("cloud exchange protocol_version is unsupported"));
  }
  auto command_exchange = parsed->find("command_exchange");
  // Meaningful for version 2 only, because in version 3 the section has already been replaced by
  // null in this tree.
  const bool has_commands = command_exchange != parsed->end() && !command_exchange->is_null();
  if (!v3) {
    if (has_commands) return Fail(NewNonRetryableError("cloud v2 response contains v3 command_exchange"));
    return out;
  }

  // Version 3: the fence and the assignment hint, then the command section itself.
  if (!er::IsRawNull(section->fence)) {
    auto fence = json::ParseWhole(section->fence);
    SyncExchangeV3FenceDirective f;
    // The chain stops at the first failure, so the fence is not dereferenced when it did not
    // parse.
    const bool read = fence && er::ReadText(*fence, "target_node_id", f.TargetNodeID) &&
                      er::ReadInt(*fence, "assignment_generation", f.AssignmentGeneration) &&
                      er::ReadText(*fence, "state", f.State);
    // A fence must name a node and a generation from 1; absent members fail here rather than pass
    // as defaults.
    if (!read || f.TargetNodeID.empty() || f.AssignmentGeneration <= 0 ||
        (f.State != "required" && f.State != "confirmed")) {
      return Fail(NewNonRetryableError("cloud v3 fence directive is malformed"));
    }
    out.Fence = std::move(f);
  }
  if (out.DeliveryAssignment) {
    const DeliveryAssignmentHint& h = *out.DeliveryAssignment;
    // Starts as false so that an unknown or empty state is refused. An unassigned hint may name
    // neither node nor generation, while an active or fencing one needs both: a node with
    // generation 1 passes, with generation 0 it does not.
    bool valid = false;
    if (h.State == "unassigned") valid = h.TargetNodeID.empty() && h.AssignmentGeneration == 0;
    if (h.State == "active" || h.State == "fencing") valid = !h.TargetNodeID.empty() && h.AssignmentGeneration >= 1;
    if (!valid) return Fail(NewNonRetryableError("cloud v3 assignment hint is malformed"));
  }
  // Commands are handed on without a look at their content, in the order they were offered.
  for (std::string_view c : section->commands) out.Commands.emplace_back(c);
  if (section->diagnostics) {
    // Set before the loop so that an empty list in the answer stays distinct from no list at all.
    out.SyncDiagnostics.emplace();
    for (std::string_view d : *section->diagnostics) out.SyncDiagnostics->emplace_back(d);
  }
  const auto result_acks = json::RawArrayElements(section->result_acks);
  const auto projection_acks = json::RawArrayElements(section->projection_acks);
  if (!result_acks || !projection_acks) return Fail(NewNonRetryableError(er::kMalformedV3));
  // A single malformed ACK refuses the whole answer. The results gathered so far are dropped with
  // it, so the caller does not see a partial set.
  for (std::string_view raw : *result_acks) {
    auto ack = er::DecodeResultACK(raw);
    if (!ack) return Fail(NewNonRetryableError("cloud v3 result ACK is malformed"));
    out.ResultACKs.push_back(std::move(*ack));
  }
  for (std::string_view raw : *projection_acks) {
    auto ack = er::DecodeProjectionACK(raw);
    if (!ack) return Fail(NewNonRetryableError("cloud v3 projection ACK is malformed"));
    out.ProjectionACKs.push_back(std::move(*ack));
  }
  return out;
}

}  // namespace norva::exchange::httpclient
