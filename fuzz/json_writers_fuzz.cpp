// Every JSON writer that claims the codec's bytes or feeds a hash, on records and texts made from the
// input (non-ASCII text, control bytes, invalid UTF-8, DEL, markup characters, raw JSON in and out of
// dump form). The first byte of an input picks the writer; the rest makes its record. Each output is
// read by the JSON library and what it reads must be the record written (json_oracle.h), and where the
// writer claims the codec's bytes the output must be the codec's dump of what was read. The direct
// readers (pins, tax context) must read what the codec decodes. Any disagreement aborts.
//
// With NORVA_FUZZ_SECTIONS set, the number of inputs each writer ran on is printed at exit.

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "backend/exchange/apply/command_json.h"
#include "backend/exchange/domain/sync_exchange_json.h"
#include "backend/outbox/envelope_json.h"
#include "backend/platform/legacy023/digest_line.h"
#include "backend/platform/logging/logging.h"
#include "backend/storage/app/archive.h"
#include "backend/sales/checkout/precheck/snapshot_payload.h"
#include "backend/sales/order/app/guest_transfer_snapshot.h"
#include "backend/sales/order/domain/context.h"
#include "backend/sales/order/domain/menu_context.h"
#include "backend/sales/order/domain/order_json.h"
#include "backend/sales/pricing/store/pins_text.h"
#include "common/adapterlink/envelope.h"
#include "common/edgepermissions/edgepermissions.h"
#include "common/platform/json/codec.h"
#include "common/platform/json/member_writer.h"
#include "common/platform/json/raw_json.h"
#include "common/pricing/codec.h"
#include "common/syncjson/canonical_writer.h"
#include "common/syncjson/syncjson.h"
#include "fuzz/json_oracle.h"

namespace norva::json_writers_fuzz {

using namespace fuzz_oracle;

struct Inner {
  std::string Name;
  std::int64_t N = 0;
};
NORVA_JSON_RECORD(Inner, (Name, "name"), (N, "n", kOmitEmpty));

struct Sample {
  std::string Text;
  std::optional<std::string> Maybe;
  std::int64_t Count = 0;
  int Small = 0;
  bool Flag = false;
  std::vector<std::string> List;
  std::map<std::string, std::int64_t> Map;
  Time At{};
  std::vector<Inner> Inners;
  std::optional<Inner> One;
  std::string Raw;
  std::vector<std::string> Raws;
  double Ratio = 0;
  json::RawJSON Held;
  std::optional<Time> Until;
  OffsetTime Local;
  std::uint32_t Unsigned = 0;
  std::string Odd;
};
NORVA_JSON_RECORD(Sample, (Text, "text"), (Maybe, "maybe", kOmitEmpty), (Count, "count"),
                  (Small, "small", kOmitEmpty), (Flag, "flag"), (List, "list", kOmitEmpty), (Map, "map"),
                  (At, "at"), (Inners, "inners"), (One, "one", kOmitEmpty), (Raw, "raw", kRawJSON),
                  (Raws, "raws", kRawJSON), (Ratio, "ratio", kOmitEmpty), (Held, "held"),
                  (Until, "until", kOmitEmpty), (Local, "local", kOmitEmpty), (Unsigned, "unsigned"),
                  (Odd, "k<&>\"\xc3\xa9\x7f", kOmitEmpty));

// What the canonical record writer knows: texts, integers, flags, lists and records.
struct CanonicalSample {
  std::string Zeta;
  std::int64_t Alpha = 0;
  bool Mid = false;
  std::vector<std::string> Texts;
  std::vector<Inner> Items;
  Inner Nested;
  std::string When;
};
NORVA_JSON_RECORD(CanonicalSample, (Zeta, "zeta"), (Alpha, "alpha", kOmitEmpty), (Mid, "mid"),
                  (Texts, "texts"), (Items, "items", kOmitEmpty), (Nested, "nested"), (When, "b_when"));

// The raw value as a sender holds it once compacted: the codec's text of the value it holds.
std::string DumpedRaw(Source& in) {
  Result<std::string> dumped = json::DumpedText(in.RawText());
  return dumped ? *dumped : std::string("null");
}

// A small document of valid text: an object of up to three members (texts, integers, raw values).
OrderedJson Document(Source& in) {
  OrderedJson doc = OrderedJson::object();
  for (std::size_t i = in.Count(3); i > 0; --i) {
    const std::string key = ReplacedUTF8(in.Name());
    switch (in.Count(2)) {
      case 0: doc[key] = ReplacedUTF8(in.Text()); break;
      case 1: doc[key] = in.Int(); break;
      default: doc[key] = RawValue(in.RawText()); break;
    }
  }
  return doc;
}

// ---- the sections ----------------------------------------------------------------------------------

// The member-by-member writer on a record of every member kind it writes.
void MemberWriterRecords(Source& in) {
  const auto s = Filled<Sample>(in);
  Match(ReadDumpForm(json::WriteText(s)), s);
}

// The canonical record writer: members in ascending key order at every level, times in UTC, and the
// codec's bytes of that reading.
void CanonicalRecords(Source& in) {
  auto s = Filled<CanonicalSample>(in);
  if (in.Bool()) s.When = in.Pick(kPieces);
  std::string direct;
  if (!syncjson::CanonicalRecordWriter::Write(s, direct)) return;
  Match(Parsed(direct), s, Form{.sorted_members = true, .canonical_times = true});
  Require(json::Dump(json::Json::parse(direct)) == direct);
}

void Envelopes(Source& in) {
  shared::SyncEnvelope e;
  e.Version = in.Text();
  e.EventID = in.Text();
  e.CommandID = in.Text();
  e.ProducerID = in.Text();
  e.ProducerEpochID = in.Text();
  e.ProducerSequence = in.Int();
  e.PayloadSHA256Hex = in.Text();
  e.EventType = in.Text();
  e.AggregateType = in.Text();
  e.AggregateID = in.Text();
  e.RestaurantID = in.Maybe();
  e.DeviceID = in.Text();
  e.NodeDeviceID = in.Text();
  e.ClientDeviceID = in.Maybe();
  e.ShiftID = in.Maybe();
  e.ActorEmployeeID = in.Maybe();
  e.SessionID = in.Maybe();
  e.OccurredAt = in.At();
  // The outbox wrapper of the payload, then the envelope around it.
  const shared::EnvelopePayload payload{in.Text(), json::RawJSON{DumpedRaw(in)}};
  const std::string payload_text = shared::EnvelopePayloadText(payload);
  Match(ReadDumpForm(payload_text), payload);
  const std::string text = shared::EnvelopeText(e, payload_text);
  e.Payload = json::RawJSON{payload_text};
  Match(ReadDumpForm(text), e);
}

void SyncExchange(Source& in) {
  exchange::SyncExchangeRequest r;
  r.ProtocolVersion = in.Text();
  r.NodeDeviceID = in.Text();
  r.RestaurantID = in.Text();
  r.AuthToken = in.Text();
  for (std::size_t i = in.Count(3); i > 0; --i) r.EdgeEvents.push_back({in.Text(), DumpedRaw(in)});
  for (std::size_t i = in.Count(3); i > 0; --i) r.Streams.push_back({in.Text(), in.Int(), in.Text()});
  for (std::size_t i = in.Count(2); i > 0; --i) {
    r.PackageACKs.push_back({.PackageID = in.Text(), .NodeDeviceID = in.Text(), .StreamName = in.Text(),
                             .CloudVersion = in.Int(), .CheckpointToken = in.Text(), .PayloadSHA256 = in.Text(),
                             .CanonicalStateSHA256 = in.Text(), .CanonicalVersion = in.Text(),
                             .AppliedAt = in.Text()});
  }
  r.EdgeAppVersion = in.Text();
  if (in.Bool()) {
    exchange::SyncExchangeV3RequestCommands c;
    c.Capabilities.ProtocolVersion = in.Text();
    for (std::size_t i = in.Count(2); i > 0; --i) c.Capabilities.CommandSchemaVersions.push_back(in.Int());
    for (std::size_t i = in.Count(2); i > 0; --i) c.Capabilities.CalculatorVersions.push_back(in.Text());
    c.Capabilities.TargetNodeID = in.Text();
    c.Capabilities.AssignmentGeneration = in.Int();
    for (std::size_t i = in.Count(2); i > 0; --i) c.Capabilities.CommandCapabilities.push_back(in.Text());
    c.Capabilities.SyncDiagnosticsVersion = static_cast<int>(in.Int() % 5);
    c.MaxCommands = static_cast<int>(in.Int() % 100);
    for (std::size_t i = in.Count(2); i > 0; --i) c.Results.push_back(DumpedRaw(in));
    for (std::size_t i = in.Count(2); i > 0; --i) c.PendingCommandIDs.push_back(in.Text());
    for (std::size_t i = in.Count(2); i > 0; --i) c.DeliveryProjections.push_back(DumpedRaw(in));
    if (in.Bool()) {
      c.SyncDiagnosticACKs.emplace();
      for (std::size_t i = in.Count(2); i > 0; --i) {
        c.SyncDiagnosticACKs->push_back({in.Text(), in.Text(), in.Int(), in.Int(), in.Int(), in.Int(), in.Text()});
      }
    }
    if (in.Bool()) c.FenceReceipt = exchange::SyncExchangeV3Fence{in.Text(), in.Int()};
    r.CommandExchange = std::move(c);
  }
  Result<std::string> checked = exchange::EncodeSyncExchangeRequest(r);
  Require(checked.has_value());
  Match(ReadDumpForm(*checked), r);
  Require(exchange::EncodeCompactSyncExchangeRequest(r) == *checked);
}

void Pins(Source& in) {
  std::vector<pricing::PinnedAllocation> pins;
  for (std::size_t i = in.Count(4); i > 0; --i) pins.push_back({in.Text(), in.Int(), in.Int()});
  const std::string written = pricing::store::WritePinsText(pins);
  Match(ReadDumpForm(written), pins);
  if (auto direct = pricing::store::ReadPinsText(written)) Require(*direct == pins);
  // Any text the direct reader reads, the codec decodes to the same pins.
  const std::string text = in.Bool() ? in.Text() : written.substr(0, in.Count(written.size()));
  if (auto direct = pricing::store::ReadPinsText(text)) {
    auto decoded = json::DecodeText<std::vector<pricing::PinnedAllocation>>(text);
    Require(decoded && *decoded == *direct);
  }
}

void TaxContexts(Source& in) {
  const auto context = Filled<order::TaxContext>(in);
  const std::string written = json::WriteText(context);
  Match(ReadDumpForm(written), context);
  auto agrees = [](std::string_view text) {
    auto direct = order::ReadTaxContextText(text);
    if (!direct) return;
    auto decoded = json::DecodeText<order::TaxContext>(text);
    Require(decoded && json::EncodeText(*decoded) == json::EncodeText(*direct));
  };
  agrees(written);
  agrees(in.Bool() ? in.Text() : written.substr(0, in.Count(written.size())));
}

// The frozen menu of an order, from its map and from the store's list (sorted by id, the last of an
// id kept).
void MenuContexts(Source& in) {
  const auto context = Filled<order::MenuContext>(in);
  Match(ReadDumpForm(order::EncodeMenuContext(context).Text), context);
  std::vector<menu::MenuItem> items;
  order::MenuContext of;
  for (std::size_t i = in.Count(3); i > 0; --i) {
    auto item = Filled<menu::MenuItem>(in);
    item.ID = in.Name();
    of.Items.insert_or_assign(item.ID, item);
    items.push_back(std::move(item));
  }
  Match(ReadDumpForm(order::EncodeMenuContextOf(items).Text), of);
}

// The whole order, a list of orders, and the two payloads of an order's event (with and without its
// frozen contexts), which leave the order as it was.
void Orders(Source& in) {
  auto o = Filled<order::Order>(in);
  Match(ReadDumpForm(order::EncodeOrderJSON(o)), o);
  std::vector<order::Order> list;
  for (std::size_t i = in.Count(2); i > 0; --i) list.push_back(Filled<order::Order>(in));
  Match(ReadDumpForm(order::EncodeOrderListJSON(list)), list);
  const order::Order before = o;
  const order::OrderEventPayload event = order::EncodeOrderEvent(o);
  Require(o == before);
  Match(ReadDumpForm(event.Payload.Text), o);
  o.MenuContextJSON = {};
  o.TaxContextJSON = {};
  Match(ReadDumpForm(event.LeanPayload.Text), o);
}

void GuestTransfers(Source& in) {
  const auto plan = Filled<order::app::GuestTransferPlan>(in);
  Match(ReadDumpForm(order::app::EncodeGuestTransferSnapshot(plan)), plan);
  const auto result = Filled<order::app::GuestTransferResult>(in);
  Match(ReadDumpForm(order::app::EncodeGuestTransferResultJSON(result)), result);
}

// The printer adapter's envelope around a body of any message, both written without HTML escapes.
void AdapterEnvelopes(Source& in) {
  std::string body;
  std::function<void(const OrderedJson&)> match_body;
  auto with = [&]<class T>(T payload) {
    body = adapterlink::EncodeBody(payload);
    match_body = [payload](const OrderedJson& read) { Match(read, payload); };
  };
  switch (in.Count(12)) {
    case 0: with(Filled<adapterlink::HelloPayload>(in)); break;
    case 1: with(Filled<adapterlink::HelloAckPayload>(in)); break;
    case 2: with(Filled<adapterlink::DiscoverRequestPayload>(in)); break;
    case 3: with(Filled<adapterlink::DiscoverResultPayload>(in)); break;
    case 4: with(Filled<adapterlink::QueueEnsurePayload>(in)); break;
    case 5: with(Filled<adapterlink::QueueEnsureResultPayload>(in)); break;
    case 6: with(Filled<adapterlink::QueueDeletePayload>(in)); break;
    case 7: with(Filled<adapterlink::QueueDeleteResultPayload>(in)); break;
    case 8: with(Filled<adapterlink::QueueUpdatePayload>(in)); break;
    case 9: with(Filled<adapterlink::QueueUpdateResultPayload>(in)); break;
    case 10: with(Filled<adapterlink::PrintSendPayload>(in)); break;
    case 11: with(Filled<adapterlink::PrintResultPayload>(in)); break;
    default: with(Filled<adapterlink::ErrorPayload>(in)); break;
  }
  match_body(ReadDumpForm(body, /*html_safe=*/false));
  if (in.Bool()) body.clear();
  const std::int64_t version = in.Int();
  const std::string id = in.Text();
  const std::string type = in.Text();
  const OrderedJson read = ReadDumpForm(adapterlink::EncodeEnvelope(version, id, type, body), /*html_safe=*/false);
  Require(read.is_object() && read.size() == (body.empty() ? 3u : 4u));
  auto it = read.begin();
  Require(it.key() == "v");
  Match(it.value(), version);
  Require((++it).key() == "id");
  Match(it.value(), id);
  Require((++it).key() == "type");
  Match(it.value(), type);
  if (!body.empty()) {
    Require((++it).key() == "payload");
    match_body(it.value());
  }
}

// A check's and a precheck's event payload with the snapshot document's text put in place, and the
// closing snapshot's splice of a document into its last (null) member.
void SnapshotSplices(Source& in) {
  const std::string snapshot = json::Dump(in.Bool() ? Document(in) : RawValue(in.RawText()), /*html_safe=*/false);
  auto check = Filled<checkout::Check>(in);
  auto precheck = Filled<checkout::Precheck>(in);
  const json::RawJSON check_payload = checkout::EncodePayloadWithSnapshot(check, snapshot);
  const json::RawJSON precheck_payload = checkout::EncodePayloadWithSnapshot(precheck, snapshot);
  check.Snapshot = json::RawJSON{snapshot};
  precheck.Snapshot = json::RawJSON{snapshot};
  Match(ReadDumpForm(check_payload.Text), check);
  Match(ReadDumpForm(precheck_payload.Text), precheck);

  OrderedJson closing = Document(in);
  const json::Json precheck_snapshot = json::Json::parse(json::Dump(Document(in)));
  closing["precheck_snapshot"] = nullptr;
  const std::string spliced =
      json::ReplaceLastNullMember(json::Dump(closing, false), json::Dump(precheck_snapshot, false));
  closing["precheck_snapshot"] = OrderedJson::parse(precheck_snapshot.dump());
  Require(ReadDumpForm(spliced, /*html_safe=*/false) == closing);
}

// A record's JSON log line: time, level and message, the attributes added to the output and the
// record's own, each under the groups open where it was added. Invalid UTF-8 becomes one U+FFFD per
// byte; a number JSON cannot hold is written as text.
void LogLines(Source& in) {
  auto capture = std::make_shared<logging::CaptureWriter>();
  std::shared_ptr<logging::Handler> handler = logging::NewJSONHandler(capture, logging::kLevelTrace);
  const Form log{.replacement = Replacement::kEachByte};
  auto value_of = [&](logging::Value& value) -> OrderedJson {
    switch (in.Count(7)) {
      case 0: value = nullptr; return nullptr;
      case 1: {
        std::string text = in.Text();
        value = text;
        return ReplacedUTF8(text, Replacement::kEachByte);
      }
      case 2: value = in.Int(); return value.int_value();
      case 3: value = in.Uint(); return value.uint_value();
      case 4: {
        const double d = in.Double();
        value = d;
        if (std::isnan(d)) return "NaN";
        if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
        return d;
      }
      case 5: value = in.Bool(); return value.bool_value();
      case 6: {
        std::string text = in.Text();
        value = Error::New(text);
        return ReplacedUTF8(text, Replacement::kEachByte);
      }
      default: {
        const Time t = in.At();
        value = t;
        return FormatRFC3339(t);
      }
    }
  };
  // The attributes as they will be laid out: by depth, the groups' names above them.
  std::vector<std::string> groups;
  std::vector<std::pair<std::size_t, std::pair<std::string, OrderedJson>>> added;
  for (std::size_t steps = in.Count(3); steps > 0; --steps) {
    if (in.Bool()) {
      const std::string name = in.Name();
      handler = handler->WithGroup(name);
      if (!name.empty()) groups.push_back(name);
      continue;
    }
    std::vector<logging::Attr> attrs;
    for (std::size_t i = in.Count(2); i > 0; --i) {
      logging::Attr attr{in.Name(), {}};
      OrderedJson expected = value_of(attr.value);
      added.push_back({groups.size(), {attr.key, std::move(expected)}});
      attrs.push_back(std::move(attr));
    }
    handler = handler->WithAttrs(std::move(attrs));
  }
  logging::Record record;
  record.time = in.At();
  record.level = static_cast<logging::Level>(in.Int() % 16);
  record.message = in.Text();
  for (std::size_t i = in.Count(3); i > 0; --i) {
    logging::Attr attr{in.Name(), {}};
    OrderedJson expected = value_of(attr.value);
    added.push_back({groups.size(), {attr.key, std::move(expected)}});
    record.attrs.push_back(std::move(attr));
  }
  Require(handler->Handle(Context::Background(), record).has_value());

  const std::string line = capture->Text();
  Require(line.size() > 1 && line.back() == '\n' && line.find('\n') == line.size() - 1);
  const OrderedJson read = Parsed(std::string_view(line).substr(0, line.size() - 1));
  Require(read.is_object() && read.size() >= 3);
  auto it = read.begin();
  Require(it.key() == "time" && it.value().is_string());
  auto at = ParseRFC3339(it.value().get_ref<const std::string&>());
  Require(at && *at == record.time);
  const int level = record.level;
  const char* level_name = level <= -8 ? "TRACE" : level <= -4 ? "DEBUG" : level <= 0 ? "INFO" : level <= 4 ? "WARN" : "ERROR";
  OrderedJson expected = OrderedJson::object();
  expected["time"] = it.value();
  expected["level"] = level_name;
  expected["msg"] = ReplacedUTF8(record.message, log.replacement);
  // Built member by member in the order written, as reading the text builds it (a repeated key keeps
  // its first place and its last value); a group is written only when something stands under it.
  OrderedJson* open = &expected;
  std::size_t next = 0;
  for (std::size_t depth = 0; depth <= groups.size(); ++depth) {
    if (depth > 0) {
      bool under = false;
      for (std::size_t k = next; k < added.size(); ++k) under = under || added[k].first >= depth;
      if (!under) break;
      OrderedJson& group = (*open)[ReplacedUTF8(groups[depth - 1], log.replacement)];
      group = OrderedJson::object();
      open = &group;
    }
    for (; next < added.size() && added[next].first == depth; ++next) {
      (*open)[ReplacedUTF8(added[next].second.first, log.replacement)] = added[next].second.second;
    }
  }
  Require(read == expected);
}

// The archive file's lines: one {"table","row"} object per row, the row's text as it stands (the
// codec's text of the row), and the hash of the whole file. And the manifest beside it.
void ArchiveLines(Source& in) {
  static const std::string folder = [] {
    char pattern[] = "/tmp/norva-archive-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    Require(made != nullptr);
    return std::string(made);
  }();
  const std::string path = folder + "/archive.jsonl";
  ::unlink(path.c_str());
  storage::archive::ArchiveWriter writer;
  Require(writer.Open(path).has_value());
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::size_t i = in.Count(4); i > 0; --i) {
    json::Json row = json::Json::object();
    for (std::size_t k = in.Count(3); k > 0; --k) row[in.Name()] = in.Bool() ? json::Json(in.Text()) : json::Json(in.Int());
    rows.emplace_back(in.Name(), in.Bool() ? std::string() : json::Dump(row));
    Require(writer.Add(rows.back().first, rows.back().second).has_value());
  }
  auto written = writer.Finish();
  Require(written.has_value());
  std::ifstream file(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::map<std::string, std::int64_t> lines;
  std::size_t start = 0;
  for (const auto& [table, row] : rows) {
    const std::size_t end = text.find('\n', start);
    Require(end != std::string::npos);
    const OrderedJson read = ReadDumpForm(std::string_view(text).substr(start, end - start));
    Require(read.is_object() && read.size() == 2 && read.begin().key() == "table");
    MatchText(read["table"], table, {});
    Require(read.contains("row") && read["row"] == RawValue(row.empty() ? "{}" : row));
    ++lines[table];
    start = end + 1;
  }
  Require(start == text.size() && written->Lines == lines);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  Require(written->SHA256 == hex);
  ::unlink(path.c_str());

  const std::string manifest_path = folder + "/manifest.json";
  ::unlink(manifest_path.c_str());
  const auto manifest = Filled<storage::ArchiveManifest>(in);
  Require(storage::archive::writeManifest(manifest_path, manifest).has_value());
  std::ifstream manifest_file(manifest_path, std::ios::binary);
  const std::string manifest_text((std::istreambuf_iterator<char>(manifest_file)), std::istreambuf_iterator<char>());
  ::unlink(manifest_path.c_str());
  Require(!manifest_text.empty() && manifest_text.back() == '\n');
  Match(Parsed(manifest_text), manifest);
}

// The line a table digest hashes: the row's values as a JSON array, blobs in base 64.
void DigestLines(Source& in) {
  std::vector<std::string> columns;
  std::vector<legacy023::DigestValue> values;
  for (std::size_t i = in.Count(4); i > 0; --i) {
    columns.push_back(in.Name());
    switch (in.Count(4)) {
      case 0: values.emplace_back(std::monostate{}); break;
      case 1: values.emplace_back(in.Int()); break;
      case 2: values.emplace_back(in.Double()); break;
      case 3: values.emplace_back(in.Text()); break;
      default: {
        const std::string bytes = in.Text();
        values.emplace_back(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      }
    }
  }
  std::string line;
  const Status written = legacy023::WriteDigestLine(columns, values, line);
  bool finite = true;
  for (const auto& value : values) {
    if (const auto* real = std::get_if<double>(&value)) finite = finite && std::isfinite(*real);
  }
  Require(written.has_value() == finite);
  if (!finite) return;
  Require(!line.empty() && line.back() == '\n');
  const OrderedJson read = Parsed(std::string_view(line).substr(0, line.size() - 1));
  Require(read.is_array() && read.size() == values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const OrderedJson& v = read[i];
    if (std::holds_alternative<std::monostate>(values[i])) {
      Require(v.is_null());
    } else if (const auto* integer = std::get_if<std::int64_t>(&values[i])) {
      Match(v, *integer);
    } else if (const auto* real = std::get_if<double>(&values[i])) {
      Require(v.is_number() && v.get<double>() == *real);
    } else if (const auto* text = std::get_if<std::string>(&values[i])) {
      Match(v, *text);
    } else {
      // Base 64 of the bytes, with padding.
      const auto& blob = std::get<std::vector<std::uint8_t>>(values[i]);
      static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::string encoded;
      for (std::size_t k = 0; k < blob.size(); k += 3) {
        const std::uint32_t chunk = (blob[k] << 16) | (k + 1 < blob.size() ? blob[k + 1] << 8 : 0) |
                                    (k + 2 < blob.size() ? blob[k + 2] : 0);
        encoded += kAlphabet[(chunk >> 18) & 63];
        encoded += kAlphabet[(chunk >> 12) & 63];
        encoded += k + 1 < blob.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
        encoded += k + 2 < blob.size() ? kAlphabet[chunk & 63] : '=';
      }
      Require(v.is_string() && v.get_ref<const std::string&>() == encoded);
    }
  }
}

// A role's canonical permission set: the ids the document grants, each true, in ascending order.
void PermissionSets(Source& in) {
  const auto catalog = edgepermissions::Catalog();
  auto id = [&] {
    if (in.Bool()) return in.Text();
    std::string known(catalog[in.Count(catalog.size() - 1)]);
    return in.Bool() ? " " + known + "\t" : known;
  };
  OrderedJson doc = OrderedJson::object();
  for (std::size_t i = in.Count(4); i > 0; --i) doc[ReplacedUTF8(id())] = in.Count(3) > 0 ? OrderedJson(in.Bool()) : OrderedJson(in.Int());
  if (in.Bool()) {
    OrderedJson list = OrderedJson::array();
    for (std::size_t i = in.Count(3); i > 0; --i) list.push_back(ReplacedUTF8(id()));
    doc["permissions"] = std::move(list);
  }
  const std::string text = in.Bool() ? json::Dump(doc) : in.RawText();
  auto value = edgepermissions::CanonicalValue(text);
  auto canonical = edgepermissions::CanonicalJSON(text);
  Require(value.has_value() == canonical.has_value());
  if (value) Match(ReadDumpForm(*canonical), *value);
}

// The payload of a locally pushed package: the body without its metadata and package header, in
// canonical form: the canonical form of the body's other members.
void PushedPackages(Source& in) {
  static constexpr std::string_view kHeader[] = {
      "command_id",       "node_device_id", "client_device_id", "actor_employee_id", "session_id",
      "origin",           "restaurant_id",  "stream",           "sync_mode",         "full_snapshot_reason",
      "checkpoint_token", "package_id",     "payload_sha256",   "canonical_sha256",  "cloud_version",
      "cloud_updated_at", "payload_size_bytes"};
  json::Json body = json::Json::object();
  json::Json records = json::Json::object();
  for (std::size_t i = in.Count(5); i > 0; --i) {
    const std::string key = in.Bool() ? std::string(in.Pick(kHeader)) : ReplacedUTF8(in.Name());
    json::Json value = json::Json::parse(json::Dump(RawValue(in.RawText())));
    if (in.Bool()) value = json::Json::array({value, json::Json::object({{ReplacedUTF8(in.Text()), in.Int()}})});
    body[key] = value;
    if (std::find(std::begin(kHeader), std::end(kHeader), key) == std::end(kHeader)) records[key] = value;
  }
  const std::string text = in.Bool() ? json::Dump(body) : json::DumpIndented(body);
  auto payload = exchange::apply::PushedPackagePayload(text);
  auto expected = syncjson::Canonical(json::Dump(records));
  Require(payload.has_value() == expected.has_value());
  if (payload) Require(*payload == *expected);
}

// ---- dispatch --------------------------------------------------------------------------------------

struct Section {
  const char* name;
  void (*run)(Source&);
};
constexpr Section kSections[] = {
    {"member_writer", MemberWriterRecords},
    {"canonical_records", CanonicalRecords},
    {"envelopes", Envelopes},
    {"sync_exchange", SyncExchange},
    {"pins", Pins},
    {"tax_contexts", TaxContexts},
    {"menu_contexts", MenuContexts},
    {"orders", Orders},
    {"guest_transfers", GuestTransfers},
    {"adapter_envelopes", AdapterEnvelopes},
    {"snapshot_splices", SnapshotSplices},
    {"log_lines", LogLines},
    {"archive_lines", ArchiveLines},
    {"digest_lines", DigestLines},
    {"permission_sets", PermissionSets},
    {"pushed_packages", PushedPackages},
};
constexpr std::size_t kSectionCount = std::size(kSections);

std::array<std::uint64_t, kSectionCount> g_runs{};

void PrintRuns() {
  std::fprintf(stderr, "inputs per section:\n");
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    std::fprintf(stderr, "  %-20s %llu\n", kSections[i].name, static_cast<unsigned long long>(g_runs[i]));
  }
}

}  // namespace norva::json_writers_fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::getenv("NORVA_FUZZ_SECTIONS") != nullptr) std::atexit(norva::json_writers_fuzz::PrintRuns);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norva::json_writers_fuzz;
  if (size == 0) return 0;
  const std::size_t section = data[0] % kSectionCount;
  ++g_runs[section];
  norva::fuzz_oracle::Source in(data + 1, size - 1);
  kSections[section].run(in);
  return 0;
}
