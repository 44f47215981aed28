/*
 * Turns a template and its data into finished receipt blocks. RenderValue parses the text, makes
 * the data the root scope and lets Renderer walk the parsed blocks. The scope stack ties the parts
 * together: repeated sections push each item for the length of their body, and Lookup searches
 * from the top down. Interpolate finds expressions with MatchExpression and writes their values
 * through AppendText or AppendMoney. The first error travels back up through the walk and ends it.
 */
#include "common/platform/receipt/engine/engine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "common/platform/base/strings.h"
#include "common/platform/receipt/parser/parser.h"

namespace norva::receipt::engine {

namespace detail {

Value DataValue(const Data& data) {
  return std::visit(
      [&](const auto& v) -> Value {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return Value();
        } else {
          return ValueOf(v);
        }
      },
      data.v);
}

}  // namespace detail

namespace engine {

// Serves an item that has no keys of its own, such as a text in a list: inside the section
// {{.value}} prints it. Any other key is reported as not held, which sends Lookup on to the
// enclosing scope.
bool SingleValueLookup(const void* object, std::string_view key, Value& out) {
  if (key != "value") return false;
  out = *static_cast<const Value*>(object);
  return true;
}
bool NeverEmpty(const void*) { return false; }
bool NoKey(const void*, std::string_view, Value&) { return false; }
bool AlwaysEmpty(const void*) { return true; }

}  // namespace engine

const ScopeView::Ops kSingleValueOps{&engine::SingleValueLookup, &engine::NeverEmpty};
const ScopeView::Ops kEmptyScopeOps{&engine::NoKey, &engine::AlwaysEmpty};

// For a plain value the scope points at the caller's Value instead of holding a copy, so that
// Value must outlive the scope. An absent value gets a scope without keys, so even "value" is then
// searched for further out.
ScopeView ScopeOfValue(const Value& value) {
  if (const auto* scope = std::get_if<ScopeView>(&value.storage())) return *scope;
  if (value.IsAbsent()) return ScopeView{nullptr, &kEmptyScopeOps};
  return ScopeView{&value, &kSingleValueOps};
}

std::string FormatMoneyMinorWithProfile(std::int64_t amount_minor, int minor_unit_digits, std::string_view symbol) {
  // With at most 18 digits the divisor stays within 10^18, which fits in 64 bits.
  const int digits = std::clamp(minor_unit_digits, 0, 18);
  std::uint64_t divisor = 1;
  for (int i = 0; i < digits; ++i) divisor *= 10;
  // The magnitude in unsigned arithmetic, which holds that of the most negative amount too.
  const std::uint64_t magnitude = amount_minor < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(amount_minor)
                                                   : static_cast<std::uint64_t>(amount_minor);
  const std::string whole = std::to_string(magnitude / divisor);
  std::string out;
  out.reserve(whole.size() + whole.size() / 3 + digits + symbol.size() + 4);
  if (amount_minor < 0) out.push_back('-');
  // The first group takes what is left over from groups of three: "1234567" has 7 % 3 = 1 and
  // becomes "1 234 567", while "123456" starts with a full group.
  std::size_t first = whole.size() % 3 == 0 ? 3 : whole.size() % 3;
  if (whole.size() < 4) first = whole.size();
  out.append(whole, 0, first);
  for (std::size_t i = first; i < whole.size(); i += 3) {
    out.push_back(' ');
    out.append(whole, i, 3);
  }
  if (digits > 0) {
    const std::string fraction = std::to_string(magnitude % divisor);
    out.push_back(',');
    // The remainder is smaller than the divisor, so its text is never longer than digits and the
    // subtraction can't wrap. With 2 digits, a remainder of 5 gives one zero and then "5".
    out.append(static_cast<std::size_t>(digits) - fraction.size(), '0');
    out.append(fraction);
  }
  if (std::string_view s = TrimUnicodeSpace(symbol); !s.empty()) {
    out.push_back(' ');
    out.append(s);
  }
  return out;
}

namespace engine {

// Scopes outermost first: the document's, then one per enclosing repeated section.
using Stack = std::vector<ScopeView>;

Value Lookup(const Stack& stack, std::string_view raw_key) {
  // Keys are nearly always plain words; only a key that begins or ends with a blank or a non-ASCII
  // byte needs the Unicode trim.
  auto plain = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; };
  const bool trimmed = !raw_key.empty() && plain(raw_key.front()) && plain(raw_key.back());
  const std::string_view key = trimmed ? raw_key : TrimUnicodeSpace(raw_key);
  Value out;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if (it->ops->lookup(it->object, key, out)) return out;
  }
  // A key that no scope holds looks the same to callers as a key whose value is absent.
  return Value();
}

// Decides whether a conditional section is kept. Text counts as true once it holds anything but
// blanks, so "0" and "false" keep the section, whereas the number 0 drops it.
bool Truthy(const Value& value) {
  return std::visit(
      [](const auto& v) -> bool {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return false;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v;
        } else if constexpr (std::is_arithmetic_v<V>) {
          return v != 0;
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          return !TrimUnicodeSpace(v).empty();
        } else if constexpr (std::is_same_v<V, ListView>) {
          return v.ops->size(v.object) > 0;
        } else if constexpr (std::is_same_v<V, ScopeView>) {
          return !v.ops->empty(v.object);
        } else {
          return true;
        }
      },
      value.storage());
}

// Nothing is converted from text or bool: the text "5" gives nullopt. A double passes when it is
// whole, so 12.0 gives 12 and 12.5 gives nullopt.
std::optional<std::int64_t> AsInt64(const Value& value) {
  const auto& s = value.storage();
  if (const auto* i = std::get_if<std::int64_t>(&s)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&s)) {
    if (*u < (std::uint64_t{1} << 63)) return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (const auto* d = std::get_if<double>(&s)) {
    // Whole numbers only, and only those a signed 64-bit integer holds.
    if (!std::isfinite(*d) || std::trunc(*d) != *d) return std::nullopt;
    // Both bounds are powers of two that a double holds exactly. -2^63 still fits and is let
    // through; 2^63 is the first value too large, hence >=. Casting a value outside them would be
    // undefined behaviour.
    if (*d < -9223372036854775808.0 || *d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[400];  // fixed notation of the largest double
  // Without a precision this writes the shortest digits that read back as the same double, and
  // fixed notation keeps exponents off the receipt: 0.1 prints as "0.1" and 1e21 as a 1 with 21
  // zeros.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  if (ec == std::errc()) out.append(buf, end);
}

void AppendText(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t>) {
          // The longest 64-bit integer takes 20 characters, sign included, so the conversion can't
          // run out of room and ec needs no check.
          char buf[24];
          auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
          out.append(buf, end);
        } else if constexpr (std::is_same_v<V, double>) {
          AppendDouble(out, v);
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          out.append(v);
        } else if constexpr (std::is_same_v<V, Instant>) {
          out.append(FormatRFC3339(v.at));
        }
        // Absent prints as nothing; lists and nested scopes have no text of their own.
      },
      value.storage());
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// One value expression: "{{", blanks, ".", the key, blanks, optionally "|", blanks, the pipe and
// blanks, then "}}".
struct Expression {
  std::string_view key;
  std::string_view pipe;  // empty without a pipe
  std::size_t end = 0;    // just past the closing "}}"
};

// The position must be that of a "{{". nullopt means the braces are ordinary text, not that
// rendering failed: "{{.a-b}}" doesn't match, as "-" is no word character, and prints as written.
// "{{.total | money}}" gives the key "total" and the pipe "money".
std::optional<Expression> MatchExpression(std::string_view text, std::size_t at) {
  std::size_t i = at + 2;
  auto skip_space = [&] {
    while (i < text.size() && IsSpace(text[i])) ++i;
  };
  auto word = [&] {
    const std::size_t start = i;
    while (i < text.size() && IsWordChar(text[i])) ++i;
    return text.substr(start, i - start);
  };
  skip_space();
  if (i >= text.size() || text[i] != '.') return std::nullopt;
  ++i;
  Expression e;
  e.key = word();
  if (e.key.empty()) return std::nullopt;
  skip_space();
  if (i < text.size() && text[i] == '|') {
    ++i;
    skip_space();
    e.pipe = word();
    if (e.pipe.empty()) return std::nullopt;
    skip_space();
  }
  // i never passes the end of the text, so substr can't throw; at the end it yields a shorter
  // piece that fails the comparison.
  if (text.substr(i, 2) != "}}") return std::nullopt;
  e.end = i + 2;
  return e;
}

// The currency keys go through the same stack as the amount, so a list item holding them overrides
// the document's. An absent amount is an error here, though without the pipe it would print as
// nothing. Nothing is appended until all three values have passed.
Status AppendMoney(std::string& out, const Stack& stack, std::string_view key) {
  std::optional<std::int64_t> amount = AsInt64(Lookup(stack, key));
  if (!amount) return Fail(Errorf("money pipe expects integer minor units for {}", Quote(key)));
  std::optional<std::int64_t> digits = AsInt64(Lookup(stack, "currency_minor_unit_digits"));
  if (!digits || *digits < 0 || *digits > 4) {
    return Fail(Error::New("money pipe requires currency_minor_unit_digits between 0 and 4"));
  }
  const Value symbol = Lookup(stack, "currency_symbol");
  const auto* text = std::get_if<std::string_view>(&symbol.storage());
  // An empty symbol is accepted and simply left out; an absent or non-text one is refused.
  if (text == nullptr) return Fail(Error::New("money pipe requires currency_symbol"));
  out += FormatMoneyMinorWithProfile(*amount, static_cast<int>(*digits), *text);
  return Ok();
}

// The text with every value expression replaced, left to right.
Result<std::string> Interpolate(std::string_view text, const Stack& stack) {
  std::size_t open = text.find("{{");
  if (open == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  // Everything before this offset is already in the output. Rejected braces don't move it, so they
  // are copied along with the text around them.
  std::size_t copied = 0;
  while (open != std::string_view::npos) {
    std::optional<Expression> e = MatchExpression(text, open);
    if (!e) {
      // Moving on by one character rather than two lets "{{{.total}}" match at its second brace,
      // which leaves the first one as text.
      open = text.find("{{", open + 1);
      continue;
    }
    out.append(text.substr(copied, open - copied));
    if (e->pipe.empty()) {
      AppendText(out, Lookup(stack, e->key));
    } else if (e->pipe == "money") {
      NORVA_TRY_VOID(AppendMoney(out, stack, e->key));
    } else {
      // Unlike malformed braces, a well-formed expression with an unknown pipe ends the rendering.
      return Fail(Errorf("unsupported template pipe {}", Quote(e->pipe)));
    }
    copied = e->end;
    open = text.find("{{", copied);
  }
  out.append(text.substr(copied));
  return out;
}

// Walks the blocks depth first and appends to one flat list, so the contents of nested sections
// come out at the top level in template order.
class Renderer {
 public:
  explicit Renderer(ScopeView root) { stack_.push_back(root); }

  Status Blocks(const std::vector<Block>& blocks, std::vector<Block>& out) {
    for (const Block& block : blocks) {
      NORVA_TRY_VOID(std::visit([&](const auto& b) { return One(b, out); }, block));
    }
    return Ok();
  }

 private:
  Status One(const TextBlock& block, std::vector<Block>& out) {
    // The template's block stays untouched because a repeated section renders it again for each
    // item.
    TextBlock copy;
    copy.Lines.reserve(block.Lines.size());
    for (const TextLine& line : block.Lines) {
      TextLine filled;
      filled.Columns.reserve(line.Columns.size());
      for (const Column& column : line.Columns) {
        NORVA_TRY(std::string text, Interpolate(column.Text, stack_));
        filled.Columns.push_back(Column{std::move(text), column.Width, column.Align});
      }
      copy.Lines.push_back(std::move(filled));
    }
    copy.Alignment = block.Alignment;
    copy.Font = block.Font;
    copy.Bold = block.Bold;
    out.emplace_back(std::move(copy));
    return Ok();
  }

  Status One(const QRBlock& block, std::vector<Block>& out) {
    NORVA_TRY(std::string payload, Interpolate(block.Payload, stack_));
    out.emplace_back(QRBlock{std::move(payload), block.Size, block.Model});
    return Ok();
  }

  Status One(const BarcodeBlock& block, std::vector<Block>& out) {
    NORVA_TRY(std::string data, Interpolate(block.Data, stack_));
    out.emplace_back(BarcodeBlock{block.Type, std::move(data), block.HRI});
    return Ok();
  }

  Status One(const IfBlock& block, std::vector<Block>& out) {
    // A dropped section is never rendered, so a bad pipe or amount inside it raises no error.
    if (!Truthy(Lookup(stack_, block.Expr))) return Ok();
    return Blocks(block.Blocks, out);
  }

  Status One(const EachBlock& block, std::vector<Block>& out) {
    const Value items = Lookup(stack_, block.Key);
    const auto* list = std::get_if<ListView>(&items.storage());
    // A missing key or a value that is no list repeats nothing and is not an error.
    if (list == nullptr) return Ok();
    const std::size_t n = list->ops->size(list->object);
    for (std::size_t i = 0; i < n; ++i) {
      // Must live until the pop below: for a plain item the pushed scope points at this variable.
      const Value item = list->ops->at(list->object, i);
      stack_.push_back(ScopeOfValue(item));
      // The status is kept until the scope is popped; returning straight away on an error would
      // leave the item on the stack.
      Status s = Blocks(block.Blocks, out);
      stack_.pop_back();
      NORVA_TRY_VOID(s);
    }
    return Ok();
  }

  // Copies blocks that have nothing to fill in. The overloads above win for their own types, so a
  // new block type with expressions or nested blocks needs one too, or its contents pass through
  // unrendered.
  template <class B>
  Status One(const B& block, std::vector<Block>& out) {
    out.emplace_back(block);
    return Ok();
  }

  Stack stack_;
};

}  // namespace engine

Result<std::vector<Block>> RenderValue(std::string_view template_text, const Value& data) {
  NORVA_TRY(std::vector<Block> parsed, Parse(template_text));
  engine::Renderer renderer(ScopeOfValue(data));
  std::vector<Block> out;
  // Just a starting size: repeated sections can yield more blocks than the template has at its top
  // level, dropped ones fewer.
  out.reserve(parsed.size());
  NORVA_TRY_VOID(renderer.Blocks(parsed, out));
  return out;
}

}  // namespace norva::receipt::engine
