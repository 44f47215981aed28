#include "backend/sales/order/domain/menu_context.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "backend/outbox/envelope_json.h"
#include "common/platform/json/codec.h"
#include "common/platform/json/member_writer.h"

namespace norva::order {

namespace menu_context {

// The bytes a value's text is stepped over by: quotes and backslashes (the ends of strings), braces and
// brackets (the ends of objects and arrays).
struct MarkBytes {
  bool mark[256] = {};
  constexpr MarkBytes() {
    for (unsigned char c : {'"', '\\', '{', '}', '[', ']'}) mark[c] = true;
  }
};
inline constexpr MarkBytes kMarks{};

// The offset of the first mark byte at or after `from`, or the text's size. Sixteen bytes at a time
// where the processor offers it: a frozen menu is megabytes of text between a few marks an item.
std::size_t NextMark(std::string_view text, std::size_t from) {
  const char* data = text.data();
  const std::size_t size = text.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lower = _mm_set1_epi8(0x20);  // '[' | 0x20 is '{', ']' | 0x20 is '}'
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  while (from + 16 <= size) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
    const __m128i folded = _mm_or_si128(bytes, lower);
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                      _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)));
    if (const int mask = _mm_movemask_epi8(hits); mask != 0) return from + static_cast<std::size_t>(__builtin_ctz(mask));
    from += 16;
  }
#endif
  while (from < size && !kMarks.mark[static_cast<unsigned char>(data[from])]) ++from;
  return from;
}

// A reader over a JSON text that steps over whole values without building them, so one item can be
// taken out of a frozen menu of thousands without decoding the others. Every step answers false on
// text that is not well formed where it looked.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' ||
                                   text_[pos_] == '\t')) {
      ++pos_;
    }
  }
  bool Take(char c) {
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool TakeWord(std::string_view word) {
    SkipSpace();
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // A string at the current place; its text as written, without the quotes (escapes kept).
  std::optional<std::string_view> String() {
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
    const std::size_t start = ++pos_;
    if (!SkipStringRest()) return std::nullopt;
    return text_.substr(start, pos_ - 1 - start);
  }
  // The whole value at the current place, as written.
  std::optional<std::string_view> Value() {
    SkipSpace();
    const std::size_t start = pos_;
    if (pos_ >= text_.size()) return std::nullopt;
    const char first = text_[pos_];
    if (first == '"') {
      if (!String()) return std::nullopt;
    } else if (first == '{' || first == '[') {
      if (!SkipContainer()) return std::nullopt;
    } else {
      // A number or a literal: up to the next separator.
      while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ']' &&
             text_[pos_] != ' ' && text_[pos_] != '\n' && text_[pos_] != '\r' && text_[pos_] != '\t') {
        ++pos_;
      }
      if (pos_ == start) return std::nullopt;
    }
    return text_.substr(start, pos_ - start);
  }

 private:
  // Past the closing quote of the string whose opening quote is just behind.
  bool SkipStringRest() {
    while (true) {
      pos_ = NextMark(text_, pos_);
      if (pos_ >= text_.size()) return false;
      const char c = text_[pos_];
      if (c == '\\') {
        pos_ += 2;
      } else {
        ++pos_;
        if (c == '"') return true;
      }
    }
  }

  // Past the bracket that closes the object or array opening here.
  bool SkipContainer() {
    std::size_t depth = 0;
    while (true) {
      pos_ = NextMark(text_, pos_);
      if (pos_ >= text_.size()) return false;
      const char c = text_[pos_++];
      if (c == '"') {
        if (!SkipStringRest()) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      } else {
        return false;  // a backslash outside a string
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Whether a key as written names the id: escaped keys are decoded before they are compared.
bool KeyIs(std::string_view written, std::string_view id) {
  if (written.find('\\') == std::string_view::npos) return written == id;
  auto decoded = json::DecodeText<std::string>("\"" + std::string(written) + "\"");
  return decoded && *decoded == id;
}

// The text of the item under the id in a menu context document, none when it holds no such item;
// false when the document does not read as a menu context as far as it was read. The answers are the
// full decode's: a null document or items map holds no item, a null item is an empty one, a member
// other than "items" fails the document. The reading stops at the item asked for: a document the writer
// never writes (an id repeated further on, where the full decode takes the last; a defect past the item)
// is not read further.
std::optional<std::optional<std::string_view>> FindItem(std::string_view document, std::string_view id) {
  Scanner scan(document);
  if (scan.TakeWord("null")) return std::optional<std::string_view>();
  if (!scan.Take('{')) return std::nullopt;
  if (scan.Take('}')) return std::optional<std::string_view>();
  do {
    auto key = scan.String();
    if (!key || !scan.Take(':') || !KeyIs(*key, "items")) return std::nullopt;
    if (scan.TakeWord("null")) continue;
    if (!scan.Take('{')) return std::nullopt;
    if (scan.Take('}')) continue;
    do {
      auto item_key = scan.String();
      if (!item_key || !scan.Take(':')) return std::nullopt;
      auto value = scan.Value();
      if (!value) return std::nullopt;
      if (KeyIs(*item_key, id)) return std::optional<std::string_view>(*value);
    } while (scan.Take(','));
    if (!scan.Take('}')) return std::nullopt;
  } while (scan.Take(','));
  if (!scan.Take('}')) return std::nullopt;
  return std::optional<std::string_view>();
}

}  // namespace menu_context

namespace menu_context {

// {"items":{...}} with each item under its id, in the order given, member by member: the JSON writer's
// text of the document, without a tree of it or of any item.
template <class Items>
RawJSON WriteDocument(const Items& items, std::size_t reserve) {
  std::string out;
  out.reserve(reserve);
  out += "{\"items\":{";
  json::MemberWriter writer(out);
  bool first = true;
  for (const auto& [id, item] : items) {
    if (!first) out += ',';
    first = false;
    writer.Text(id);
    out += ':';
    writer.Value(item);
  }
  out += "}}";
  return RawJSON{std::move(out)};
}

// About what an item with three modifier groups of five options takes.
constexpr std::size_t kItemBytes = 2560;

}  // namespace menu_context

RawJSON EncodeMenuContext(const MenuContext& context) {
  return menu_context::WriteDocument(context.Items, 16 + menu_context::kItemBytes * context.Items.size());
}

RawJSON EncodeMenuContextOf(const std::vector<menu::MenuItem>& items) {
  // Sorted by id; of items with one id the last one read stays, as in the map.
  std::vector<const menu::MenuItem*> sorted;
  sorted.reserve(items.size());
  for (const menu::MenuItem& item : items) sorted.push_back(&item);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const menu::MenuItem* a, const menu::MenuItem* b) { return a->ID < b->ID; });
  std::vector<std::pair<std::string_view, const menu::MenuItem&>> entries;
  entries.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i + 1]->ID == sorted[i]->ID) continue;
    entries.emplace_back(sorted[i]->ID, *sorted[i]);
  }
  return menu_context::WriteDocument(entries, 16 + menu_context::kItemBytes * entries.size());
}

Result<menu::MenuItem> MenuItemFromOrderContext(const Order& order, std::string_view menu_item_id) {
  using namespace domainerror;
  if (order.MenuContextJSON.Text.empty()) {
    return Fail(kErrDomainInvariantViolation, "order has no revision context; reset or reopen it before adding lines");
  }
  // Only the item asked for is decoded: the document holds the whole menu.
  auto found = menu_context::FindItem(order.MenuContextJSON.Text, menu_item_id);
  if (!found) return Fail(kErrDomainInvariantViolation, "stored order menu context is invalid");
  if (!*found) return Fail(kErrMenuItemNotInOrderContext);
  auto item = json::DecodeText<menu::MenuItem>(**found);
  if (!item) return Fail(kErrDomainInvariantViolation, "stored order menu context is invalid");
  return std::move(*item);
}

}  // namespace norva::order
