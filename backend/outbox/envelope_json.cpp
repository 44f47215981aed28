#include "backend/outbox/envelope_json.h"

#include <openssl/evp.h>

#include <charconv>
#include <memory>

namespace norva::shared {

namespace envelope_json {

// Bytes a string holds as they stand: printable ASCII (and DEL) but '"', '\\', '<', '>' and '&'.
struct PlainBytes {
  bool plain[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
inline constexpr PlainBytes kPlain{};

// Reads one JSON value and accepts it only when the writer would write it back byte for byte: a
// refusal means "not known to be compact", never "invalid", and sends the caller to parse and dump.
class CompactFormScanner {
 public:
  explicit CompactFormScanner(std::string_view text) : text_(text) {}

  bool Whole() { return Value(0) && pos_ == text_.size(); }

 private:
  // Deeper documents, bigger objects and longer integers take the parse-and-dump way.
  static constexpr int kMaxDepth = 64;
  static constexpr std::size_t kMaxMembers = 64;
  static constexpr std::size_t kMaxDigits = 18;  // always an integer of the library, never a double

  bool Value(int depth) {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{': return depth < kMaxDepth && Object(depth + 1);
      case '[': return depth < kMaxDepth && Array(depth + 1);
      case '"': return String();
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return Number();
    }
  }

  bool Word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // An integer as the writer writes it, never "-0". A fraction or an exponent after the digits meets a
  // caller expecting ',', ']', '}' or the end, so a double is refused there and rewritten.
  bool Number() {
    const std::size_t start = pos_;
    const bool negative = Take('-');
    const std::size_t digits_start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    const std::size_t digits = pos_ - digits_start;
    if (digits == 0 || digits > kMaxDigits) return false;
    if (text_[digits_start] == '0' && (digits > 1 || negative)) return false;
    return pos_ > start;
  }

  static bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

  // A unicode escape the writer itself produces: '<', '>', '&', or a control character without a short form.
  static bool IsWriterUnicodeEscape(std::string_view hex) {
    if (hex == "003c" || hex == "003e" || hex == "0026") return true;
    if (hex.substr(0, 3) != "001" && hex.substr(0, 3) != "000") return false;
    if (!IsHex(hex[3])) return false;
    const std::string_view shortened[] = {"0008", "0009", "000a", "000c", "000d"};
    for (std::string_view s : shortened) {
      if (hex == s) return false;
    }
    return true;
  }

  static bool IsContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

  // One well-formed UTF-8 sequence starting with a byte of 0x80 or more (the reader refuses any other).
  bool Utf8Sequence() {
    auto at = [&](std::size_t i) -> unsigned char {
      return pos_ + i < text_.size() ? static_cast<unsigned char>(text_[pos_ + i]) : 0;
    };
    const unsigned char lead = at(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (at(1) < low || at(1) > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (!IsContinuation(at(i))) return false;
    }
    pos_ += length;
    return true;
  }

  bool String() {
    if (!Take('"')) return false;
    const std::size_t size = text_.size();
    const char* data = text_.data();
    while (pos_ < size) {
      while (pos_ < size && kPlain.plain[static_cast<unsigned char>(data[pos_])]) ++pos_;
      if (pos_ >= size) break;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20 || c == '<' || c == '>' || c == '&') return false;
      if (c >= 0x80) {
        if (!Utf8Sequence()) return false;
        continue;
      }
      if (c == '\\') {
        if (pos_ + 1 >= text_.size()) return false;
        const char e = text_[pos_ + 1];
        if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          pos_ += 2;
          continue;
        }
        if (e != 'u' || pos_ + 6 > text_.size() || !IsWriterUnicodeEscape(text_.substr(pos_ + 2, 4))) return false;
        pos_ += 6;
        continue;
      }
      ++pos_;
    }
    return false;
  }

  // Members in their order; a repeated name would be folded by the reader, so it is refused here. The
  // names are compared as they stand: the writer's escaping is one-to-one. Names in strictly ascending
  // order cannot repeat, so an object of sorted names (a map the writer wrote, such as a frozen menu of
  // thousands of items) is taken whatever its size; the first kMaxMembers names are kept to tell
  // repeats apart among names in any other order.
  bool Object(int depth) {
    ++pos_;
    if (Take('}')) return true;
    // Each name with a hash of it, so that most pairs are told apart without comparing their text.
    std::string_view names[kMaxMembers];
    std::uint64_t hashes[kMaxMembers];
    std::size_t count = 0;
    std::string_view previous;
    bool ascending = true;
    while (true) {
      const std::size_t name_start = pos_;
      if (!String()) return false;
      const std::string_view name = text_.substr(name_start, pos_ - name_start);
      if (ascending && count > 0 && !(previous < name)) ascending = false;
      std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
      for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
      if (!ascending) {
        if (count >= kMaxMembers) return false;  // not every earlier name was kept
        for (std::size_t i = 0; i < count; ++i) {
          if (hashes[i] == hash && names[i] == name) return false;
        }
      }
      if (count < kMaxMembers) {
        hashes[count] = hash;
        names[count] = name;
      }
      ++count;
      previous = name;
      if (!Take(':') || !Value(depth)) return false;
      if (Take('}')) return true;
      if (!Take(',')) return false;
    }
  }

  bool Array(int depth) {
    ++pos_;
    if (Take(']')) return true;
    while (true) {
      if (!Value(depth)) return false;
      if (Take(']')) return true;
      if (!Take(',')) return false;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// One member: a comma unless it is the first, the quoted name (names are plain ASCII), the colon.
void AppendName(std::string& out, std::string_view name) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

void AppendString(std::string& out, std::string_view name, std::string_view value) {
  AppendName(out, name);
  json::AppendStringText(out, value);
}

// A kOmitEmpty text member: left out when empty.
void AppendNonEmpty(std::string& out, std::string_view name, std::string_view value) {
  if (!value.empty()) AppendString(out, name, value);
}

// A kOmitEmpty optional member: left out when unset (set and empty is written).
void AppendPresent(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  if (value) AppendString(out, name, *value);
}

// The SHA-256 implementation, fetched from the provider once: EVP_sha256() looks it up again on every
// digest. Each thread keeps one digest context.
const EVP_MD* Sha256() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

EVP_MD_CTX* ThreadDigestContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

}  // namespace envelope_json

std::string EnvelopeText(const SyncEnvelope& envelope, std::string_view payload_text) {
  using envelope_json::AppendName;
  using envelope_json::AppendNonEmpty;
  using envelope_json::AppendPresent;
  using envelope_json::AppendString;
  std::string out;
  out.reserve(640 + payload_text.size());
  out += '{';
  // Members in the order of the envelope's record, as its codec writes them.
  AppendString(out, "version", envelope.Version);
  AppendString(out, "event_id", envelope.EventID);
  AppendString(out, "command_id", envelope.CommandID);
  AppendNonEmpty(out, "producer_id", envelope.ProducerID);
  AppendNonEmpty(out, "producer_epoch_id", envelope.ProducerEpochID);
  if (envelope.ProducerSequence != 0) {
    AppendName(out, "producer_sequence");
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, envelope.ProducerSequence);
    out.append(digits, written.ptr);
  }
  AppendNonEmpty(out, "payload_sha256_hex", envelope.PayloadSHA256Hex);
  AppendString(out, "event_type", envelope.EventType);
  AppendString(out, "aggregate_type", envelope.AggregateType);
  AppendString(out, "aggregate_id", envelope.AggregateID);
  AppendPresent(out, "restaurant_id", envelope.RestaurantID);
  AppendString(out, "device_id", envelope.DeviceID);
  AppendString(out, "node_device_id", envelope.NodeDeviceID);
  AppendPresent(out, "client_device_id", envelope.ClientDeviceID);
  AppendPresent(out, "shift_id", envelope.ShiftID);
  AppendPresent(out, "actor_employee_id", envelope.ActorEmployeeID);
  AppendPresent(out, "session_id", envelope.SessionID);
  AppendString(out, "occurred_at", FormatRFC3339(envelope.OccurredAt));
  AppendName(out, "payload");
  out += payload_text;
  out += '}';
  return out;
}

Result<std::string> CompactRawJSON(const RawJSON& raw) {
  if (raw.Text.empty()) return std::string("null");
  if (envelope_json::CompactFormScanner(raw.Text).Whole()) return raw.Text;
  NORVA_TRY(json::OrderedJson value, ParseRawJSON(raw));
  return json::Dump(value);
}

Result<json::OrderedJson> ParseRawJSON(const RawJSON& raw) {
  if (raw.Text.empty()) return json::OrderedJson(nullptr);
  json::OrderedJson value = json::OrderedJson::parse(raw.Text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail(Error::New("json: payload is not one valid JSON value"));
  return value;
}

std::string SHA256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = envelope_json::ThreadDigestContext();
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, envelope_json::Sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1 || EVP_DigestFinal_ex(ctx, digest, &length) != 1) {
    length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace norva::shared
