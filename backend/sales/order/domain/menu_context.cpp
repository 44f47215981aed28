#include "backend/sales/order/domain/menu_context.h"

#include <optional>
#include <string>

#include "backend/outbox/envelope_json.h"
#include "common/platform/json/codec.h"

namespace norva::order {

namespace menu_context {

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
  bool Peek(char c) {
    SkipSpace();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  // A string at the current place; its text as written, without the quotes (escapes kept).
  std::optional<std::string_view> String() {
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
    const std::size_t start = ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\\') {
        pos_ += 2;
      } else if (c == '"') {
        return text_.substr(start, pos_++ - start);
      } else {
        ++pos_;
      }
    }
    return std::nullopt;
  }
  // The whole value at the current place, as written.
  std::optional<std::string_view> Value() {
    SkipSpace();
    const std::size_t start = pos_;
    if (pos_ >= text_.size()) return std::nullopt;
    if (text_[pos_] == '"') {
      if (!String()) return std::nullopt;
      return text_.substr(start, pos_ - start);
    }
    int depth = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        if (!String()) return std::nullopt;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        if (--depth == 0) {
          ++pos_;
          break;
        }
      } else if (c == ',' && depth == 0) {
        break;
      }
      ++pos_;
    }
    if (depth != 0 || pos_ == start) return std::nullopt;
    return text_.substr(start, pos_ - start);
  }

 private:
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
// false when the document is not well formed as far as it was read.
std::optional<std::optional<std::string_view>> FindItem(std::string_view document, std::string_view id) {
  Scanner scan(document);
  if (!scan.Take('{')) return std::nullopt;
  if (scan.Take('}')) return std::optional<std::string_view>();
  do {
    auto key = scan.String();
    if (!key || !scan.Take(':')) return std::nullopt;
    if (!KeyIs(*key, "items")) {
      if (!scan.Value()) return std::nullopt;
      continue;
    }
    if (!scan.Take('{')) return std::nullopt;
    if (scan.Take('}')) return std::optional<std::string_view>();
    do {
      auto item_key = scan.String();
      if (!item_key || !scan.Take(':')) return std::nullopt;
      auto value = scan.Value();
      if (!value) return std::nullopt;
      if (KeyIs(*item_key, id)) return std::optional<std::string_view>(*value);
    } while (scan.Take(','));
    if (!scan.Take('}')) return std::nullopt;
    return std::optional<std::string_view>();
  } while (scan.Take(','));
  if (!scan.Take('}')) return std::nullopt;
  return std::optional<std::string_view>();
}

}  // namespace menu_context

// Item by item, never as one tree of the whole menu: the text is the JSON writer's for the document,
// and its cost stays in proportion to the menu.
RawJSON EncodeMenuContext(const MenuContext& context) {
  std::string out = "{\"items\":{";
  bool first = true;
  for (const auto& [id, item] : context.Items) {
    if (!first) out += ',';
    first = false;
    out += json::Dump(json::OrderedJson(id));
    out += ':';
    out += json::EncodeText(item);
  }
  out += "}}";
  return RawJSON{std::move(out)};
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
