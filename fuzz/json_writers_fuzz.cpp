// The JSON writers and direct readers against the codec, on records and texts made from the input
// (non-ASCII text, control bytes, invalid UTF-8, DEL, markup characters, raw JSON in and out of dump
// form): every fast writer gives the codec's bytes, the canonical record writer gives the canonical
// form of the codec's text, and the direct readers (pins, tax context) read what the codec decodes.
// Any disagreement aborts.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/exchange/domain/sync_exchange_json.h"
#include "backend/outbox/envelope_json.h"
#include "backend/sales/order/domain/context.h"
#include "backend/sales/pricing/store/pins_text.h"
#include "common/platform/json/codec.h"
#include "common/platform/json/member_writer.h"
#include "common/platform/json/raw_json.h"
#include "common/syncjson/canonical_writer.h"
#include "common/syncjson/syncjson.h"

namespace norva::json_writers_fuzz {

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
  double Ratio = 0;
  json::RawJSON Held;
  std::string Odd;
};
NORVA_JSON_RECORD(Sample, (Text, "text"), (Maybe, "maybe", kOmitEmpty), (Count, "count"),
                  (Small, "small", kOmitEmpty), (Flag, "flag"), (List, "list", kOmitEmpty), (Map, "map"),
                  (At, "at"), (Inners, "inners"), (One, "one", kOmitEmpty), (Raw, "raw", kRawJSON),
                  (Ratio, "ratio", kOmitEmpty), (Held, "held"), (Odd, "k<&>\"\xc3\xa9\x7f", kOmitEmpty));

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

// Pieces that the writers treat each in their own way.
constexpr std::string_view kPieces[] = {
    "a",  "Z09", " ",  "<",          ">",    "&",       "\"",       "\\",   "/",  "\x7f", "\x01", "\x1f", "\t",
    "\n", "\b", "\f", "\r",         "\x00", "\xc3\xa9", "\xc3",     "\xff", "\xfe", "\xed\xa0\x80",
    "\xe2\x80\xa8",   "\xf0\x9f\x98\x80", "\xc0\xaf", "\\u003c", "2024-05-01T10:00:00+03:00",
    "2024-05-01T10:00:00.500Z", "null", "{}", "[]", "1", "-0", "1.5", "1e3"};

// Raw JSON texts: some in dump form, some compact but not, some with white space, some not JSON.
constexpr std::string_view kRawTexts[] = {
    "null", "true", "0", "-12", "1.5", "1e3", "-0", "\"x\"", "\"<a&b>\"", "\"\\u003c\"", "\"\\u00e9\"",
    "\"\\ud83d\\ude00\"", "\"\x7f\"", "\"\xc3\"", "{}", "[]", "{\"a\":1,\"b\":[true,null]}",
    " { \"a\" : 1 } ", "{\"a\":1,\"a\":2}", "[1,2.50,\"\\/\"]", "{\"b\":{\"c\":\"\\t\"}}", "{\"a\":", "",
    "01", "\"\\u0001\"", "\"\\u001f\"", "\"\\n\"", "\"\x01\""};

class Source {
 public:
  Source(const std::uint8_t* data, std::size_t size) : p_(data, size) {}

  std::string Text() {
    std::string s;
    const int parts = p_.ConsumeIntegralInRange<int>(0, 5);
    for (int i = 0; i < parts; ++i) {
      if (p_.ConsumeBool()) {
        s += p_.ConsumeRandomLengthString(12);
      } else {
        s += kPieces[p_.ConsumeIntegralInRange<std::size_t>(0, std::size(kPieces) - 1)];
      }
    }
    return s;
  }
  std::string RawText() {
    switch (p_.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: return std::string(kRawTexts[p_.ConsumeIntegralInRange<std::size_t>(0, std::size(kRawTexts) - 1)]);
      case 1: return json::Dump(json::OrderedJson(Text()));
      case 2: return "{\"" + Text() + "\":" + RawTextOf(kRawTexts) + "}";
      default: return Text();
    }
  }
  std::int64_t Int() {
    switch (p_.ConsumeIntegralInRange<int>(0, 2)) {
      case 0: return 0;
      case 1: return p_.ConsumeIntegralInRange<std::int64_t>(-1000, 1000);
      default: return p_.ConsumeIntegral<std::int64_t>();
    }
  }
  bool Bool() { return p_.ConsumeBool(); }
  std::size_t Count(std::size_t most) { return p_.ConsumeIntegralInRange<std::size_t>(0, most); }
  Time At() {
    if (p_.ConsumeBool()) return Time{};
    // Within the nanosecond clock's range (about 1677 to 2262).
    const auto seconds = p_.ConsumeIntegralInRange<std::int64_t>(-9'000'000'000, 9'000'000'000);
    const auto nanos = p_.ConsumeIntegralInRange<std::int64_t>(0, 999'999'999);
    return Time{std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)};
  }
  double Double() { return p_.ConsumeBool() ? 0.0 : p_.ConsumeFloatingPoint<double>(); }
  std::optional<std::string> Maybe() { return p_.ConsumeBool() ? std::optional(Text()) : std::nullopt; }

 private:
  template <std::size_t N>
  std::string RawTextOf(const std::string_view (&texts)[N]) {
    return std::string(texts[p_.ConsumeIntegralInRange<std::size_t>(0, N - 1)]);
  }

  FuzzedDataProvider p_;
};

void Require(bool ok) {
  if (!ok) std::abort();
}

Inner MakeInner(Source& in) { return {in.Text(), in.Int()}; }

void GenericRecords(Source& in) {
  Sample s;
  s.Text = in.Text();
  s.Maybe = in.Maybe();
  s.Count = in.Int();
  s.Small = static_cast<int>(in.Int() % 1000);
  s.Flag = in.Bool();
  for (std::size_t i = in.Count(3); i > 0; --i) s.List.push_back(in.Text());
  for (std::size_t i = in.Count(3); i > 0; --i) s.Map[in.Text()] = in.Int();
  s.At = in.At();
  for (std::size_t i = in.Count(3); i > 0; --i) s.Inners.push_back(MakeInner(in));
  if (in.Bool()) s.One = MakeInner(in);
  s.Raw = in.RawText();
  s.Ratio = in.Double();
  s.Held.Text = in.RawText();
  s.Odd = in.Text();
  Require(json::WriteText(s) == json::EncodeText(s));
}

void CanonicalRecords(Source& in) {
  CanonicalSample s;
  s.Zeta = in.Text();
  s.Alpha = in.Int();
  s.Mid = in.Bool();
  for (std::size_t i = in.Count(3); i > 0; --i) s.Texts.push_back(in.Text());
  for (std::size_t i = in.Count(3); i > 0; --i) s.Items.push_back(MakeInner(in));
  s.Nested = MakeInner(in);
  s.When = in.Text();
  std::string direct;
  if (!syncjson::CanonicalRecordWriter::Write(s, direct)) return;
  Result<std::string> canonical = syncjson::Canonical(json::EncodeText(s));
  Require(canonical && *canonical == direct);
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
  const std::string origin = in.Text();
  Result<std::string> data = json::DumpedText(in.RawText());
  const std::string data_text = data ? *data : "null";
  // The outbox wrapper of the payload, then the envelope around it.
  const shared::EnvelopePayload payload{origin, json::RawJSON{data_text}};
  const std::string payload_text = shared::EnvelopePayloadText(payload);
  Require(payload_text == json::EncodeText(payload));
  Require(shared::EnvelopeText(e, payload_text) == json::ReplaceLastNullMember(json::EncodeText(e), payload_text));
}

void SyncExchange(Source& in) {
  // Raw values as the sender holds them once compacted; the codec writes the value each holds.
  auto raw = [&] {
    Result<std::string> dumped = json::DumpedText(in.RawText());
    return dumped ? *dumped : std::string("null");
  };
  exchange::SyncExchangeRequest r;
  r.ProtocolVersion = in.Text();
  r.NodeDeviceID = in.Text();
  r.RestaurantID = in.Text();
  r.AuthToken = in.Text();
  for (std::size_t i = in.Count(3); i > 0; --i) r.EdgeEvents.push_back({in.Text(), raw()});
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
    for (std::size_t i = in.Count(2); i > 0; --i) c.Results.push_back(raw());
    for (std::size_t i = in.Count(2); i > 0; --i) c.PendingCommandIDs.push_back(in.Text());
    for (std::size_t i = in.Count(2); i > 0; --i) c.DeliveryProjections.push_back(raw());
    if (in.Bool()) {
      c.SyncDiagnosticACKs.emplace();
      for (std::size_t i = in.Count(2); i > 0; --i) {
        c.SyncDiagnosticACKs->push_back({in.Text(), in.Text(), in.Int(), in.Int(), in.Int(), in.Int(), in.Text()});
      }
    }
    if (in.Bool()) c.FenceReceipt = exchange::SyncExchangeV3Fence{in.Text(), in.Int()};
    r.CommandExchange = std::move(c);
  }
  const std::string expected = json::EncodeText(r);
  Result<std::string> checked = exchange::EncodeSyncExchangeRequest(r);
  Require(checked && *checked == expected);
  Require(exchange::EncodeCompactSyncExchangeRequest(r) == expected);
}

void Pins(Source& in) {
  std::vector<pricing::PinnedAllocation> pins;
  for (std::size_t i = in.Count(4); i > 0; --i) pins.push_back({in.Text(), in.Int(), in.Int()});
  const std::string written = pricing::store::WritePinsText(pins);
  Require(written == json::EncodeText(pins));
  if (auto direct = pricing::store::ReadPinsText(written)) Require(*direct == pins);
  // Any text the direct reader reads, the codec decodes to the same pins.
  const std::string text = in.Bool() ? in.Text() : written.substr(0, in.Count(written.size()));
  if (auto direct = pricing::store::ReadPinsText(text)) {
    auto decoded = json::DecodeText<std::vector<pricing::PinnedAllocation>>(text);
    Require(decoded && *decoded == *direct);
  }
}

void TaxContexts(Source& in) {
  order::TaxContext context;
  for (std::size_t i = in.Count(2); i > 0; --i) {
    context.Profiles[in.Text()] = pricing::TaxProfile{in.Text(), in.Text(), in.Bool(), in.Bool(), in.At(), in.At()};
  }
  for (std::size_t i = in.Count(2); i > 0; --i) {
    auto& rules = context.Rules[in.Text()];
    for (std::size_t k = in.Count(2); k > 0; --k) {
      rules.push_back(pricing::TaxRule{.ID = in.Text(), .TaxProfileID = in.Text(), .Name = in.Text(),
                                       .Kind = in.Text(), .Mode = in.Text(), .RateBasisPoints = in.Int(),
                                       .AmountMinor = in.Int(), .Compound = in.Bool(),
                                       .CalculationMoment = in.Text(), .Priority = in.Int(), .Active = in.Bool(),
                                       .CreatedAt = in.At(), .UpdatedAt = in.At()});
    }
  }
  const std::string written = json::EncodeText(context);
  Require(json::WriteText(context) == written);
  auto agrees = [](std::string_view text) {
    auto direct = order::ReadTaxContextText(text);
    if (!direct) return;
    auto decoded = json::DecodeText<order::TaxContext>(text);
    Require(decoded && json::EncodeText(*decoded) == json::EncodeText(*direct));
  };
  agrees(written);
  agrees(in.Bool() ? in.Text() : written.substr(0, in.Count(written.size())));
}

}  // namespace norva::json_writers_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norva::json_writers_fuzz;
  Source in(data, size);
  GenericRecords(in);
  CanonicalRecords(in);
  Envelopes(in);
  SyncExchange(in);
  Pins(in);
  TaxContexts(in);
  return 0;
}
