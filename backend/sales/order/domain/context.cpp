/*
 * Converts an order's tax context between its stored JSON text and the typed value, and cuts from
 * it the part that belongs to one order line. Decoding first tries a strict direct reader that
 * accepts a single written form. Whatever that reader declines goes to the general JSON decoder,
 * which alone decides whether the text is invalid. Profile ids are trimmed both when they are
 * collected and when a line's snapshot is looked up, so the two sides agree on the key.
 */
#include "backend/sales/order/domain/context.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "backend/outbox/envelope_json.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/platform/json/member_writer.h"
#include "common/platform/json/raw_json.h"

namespace norva::order {

// Keeps the order of first appearance and skips absent or blank ids: {" a", none, "b", "a "} gives
// {"a", "b"}.
std::vector<std::string> DistinctProfileIDs(const std::vector<std::optional<std::string>>& ids) {
  std::vector<std::string> out;
  // The transparent comparator lets a string_view be looked up without building a string first.
  std::set<std::string, std::less<>> seen;
  for (const std::optional<std::string>& id : ids) {
    if (!id) continue;
    const std::string_view trimmed = TrimSpace(*id);
    if (trimmed.empty() || seen.contains(trimmed)) continue;
    seen.emplace(trimmed);
    out.emplace_back(trimmed);
  }
  return out;
}

namespace context {

// Texts longer than this are left to the JSON reader, whose tree limits then apply as before; a tax
// context of a few profiles is a kilobyte or two.
constexpr std::size_t kDirectReadLimit = 16 * 1024;

// Reads a value from exactly the text the member-by-member writer gives for it, restricted to what
// decodes the same whatever reader reads it: record members in table order (omit-empty ones may be
// absent), map keys strictly ascending, texts of plain bytes only (json::IsPlainStringText), integers
// as the writer writes them (json::TakeWrittenInteger), times through the codec's own RFC 3339 reader,
// no white space. Any other text is not read (false) and goes to the JSON reader.
class FormReader {
 public:
  // Keeps pointers into the text and no copy, so the text must outlive the reader.
  explicit FormReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool AtEnd() const { return p_ == end_; }

  // Picks the reading rule from the member's type at compile time and recurses for nested values.
  // After false, v may be half filled and the position may have moved, so the caller must drop
  // both. Vectors and maps are added to, not cleared, so v must start out empty.
  template <class T>
  bool Value(T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      return String(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (Literal("true")) {
        v = true;
        return true;
      }
      v = false;
      return Literal("false");
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return Integer(v);
    } else if constexpr (std::is_same_v<T, Time>) {
      std::string text;
      if (!String(text)) return false;
      auto parsed = ParseRFC3339(text);
      if (!parsed) return false;
      v = *parsed;
      return true;
    } else if constexpr (IsVector<T>::value) {
      if (!Literal("[")) return false;
      if (Literal("]")) return true;
      // A comma commits to another element, so a trailing one as in "[1,]" fails.
      do {
        if (!Value(v.emplace_back())) return false;
      } while (Literal(","));
      return Literal("]");
    } else if constexpr (IsTextMap<T>::value) {
      if (!Literal("{")) return false;
      if (Literal("}")) return true;
      std::string key;
      do {
        if (!String(key) || !Literal(":")) return false;
        // Refuses a repeated key as well as one out of order: after "b", both "a" and "b" fail.
        // This also makes the end of the map the right insertion hint.
        if (!v.empty() && !(v.rbegin()->first < key)) return false;
        if (!Value(v.emplace_hint(v.end(), key, typename T::mapped_type{})->second)) return false;
      } while (Literal(","));
      return Literal("}");
    } else {
      static_assert(json::JsonRecord<T>, "a member of a type the direct reader does not know");
      return Record(v);
    }
  }

 private:
  // Moves forward only on a full match, which lets callers test one alternative after another at
  // the same position. The length test comes first so that memcmp stays inside the text.
  bool Literal(std::string_view text) {
    if (static_cast<std::size_t>(end_ - p_) < text.size() || std::memcmp(p_, text.data(), text.size()) != 0) {
      return false;
    }
    p_ += text.size();
    return true;
  }

  bool String(std::string& out) {
    if (!Literal("\"")) return false;
    const char* begin = p_;
    p_ = std::find(p_, end_, '"');
    // No escapes are decoded here; the bytes between the quotes are copied as they stand, so they
    // must pass this check first.
    if (p_ == end_ || !json::IsPlainStringText(std::string_view(begin, static_cast<std::size_t>(p_ - begin)))) {
      return false;
    }
    out.assign(begin, p_);
    ++p_;
    return true;
  }

  bool Integer(std::int64_t& out) {
    const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
    std::size_t pos = 0;
    if (!json::TakeWrittenInteger(rest, pos, out)) return false;
    p_ += pos;
    return true;
  }

  // Walks the field table and the key texts in step. Each key text carries its leading separator
  // and its colon, as nothing else here consumes them. An unknown or misplaced member matches no
  // key and makes the closing brace test fail.
  template <class T>
  bool Record(T& v) {
    if (!Literal("{")) return false;
    const auto& keys = json::MemberKeys<T>();
    bool first = true;
    bool read = true;
    std::size_t at = 0;
    std::apply(
        [&](const auto&... field) {
          (([&] {
             const std::string& key = keys[at++];
             if (!read) return;
             // The first member present has no separator before it, so that character is dropped.
             // If an omit-empty member A is absent, first stays true and B is still matched
             // without its separator.
             const std::string_view written = first ? std::string_view(key).substr(1) : std::string_view(key);
             if (Literal(written)) {
               first = false;
               read = Value(v.*(field.member));
             } else if (!(field.flags & json::field_flags::kOmitEmpty)) {
               read = false;
             }
           }()),
           ...);
        },
        json::detail::FieldsOf<T>());
    return read && Literal("}");
  }

  // Next unread byte; it never passes end_.
  const char* p_;
  const char* end_;
};

}  // namespace context

// An empty result means "not read here", not "invalid". Text left over after the value also counts
// as not read.
std::optional<TaxContext> ReadTaxContextText(std::string_view text) {
  // A text of exactly 16384 bytes is still read directly.
  if (text.size() > context::kDirectReadLimit) return std::nullopt;
  TaxContext decoded;
  context::FormReader reader(text);
  if (!reader.Value(decoded) || !reader.AtEnd()) return std::nullopt;
  return decoded;
}

RawJSON EncodeTaxContext(const TaxContext& context) { return shared::EncodePayload(context); }

Result<TaxContext> DecodeTaxContext(const RawJSON& document) {
  if (auto direct = ReadTaxContextText(document.Text)) return std::move(*direct);
  // Starts again from the whole text; nothing from the failed direct attempt is kept.
  auto decoded = json::DecodeText<TaxContext>(document.Text);
  if (!decoded) return Fail(domainerror::kErrDomainInvariantViolation, "stored order tax context is invalid");
  return std::move(*decoded);
}

// A blank or absent id returns "{}" before the stored context is decoded, so a broken context goes
// unnoticed for such lines. An id found in neither map is no error: the snapshot is encoded with
// its default members. Profile and rules are looked up separately, so one may be present without
// the other.
Result<RawJSON> LineTaxSnapshot(const Order& order, const std::optional<std::string>& tax_profile_id) {
  const std::string_view id = tax_profile_id ? TrimSpace(*tax_profile_id) : std::string_view();
  if (id.empty()) return RawJSON{"{}"};
  NORVA_TRY(TaxContext context, DecodeTaxContext(order.TaxContextJSON));
  LineTaxSnapshotDocument snapshot;
  if (auto profile = context.Profiles.find(std::string(id)); profile != context.Profiles.end()) {
    snapshot.Profile = profile->second;
  }
  if (auto rules = context.Rules.find(std::string(id)); rules != context.Rules.end()) {
    snapshot.Rules = rules->second;
  }
  return shared::EncodePayload(snapshot);
}

}  // namespace norva::order
