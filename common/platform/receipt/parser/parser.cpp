/*
 * Turns template text into a list of printable blocks, working line by line. Parse evens out line
 * ends and hands each line to a DocumentParser, which peels section openers and closers off the
 * ends of the line and gives what is left to ParseBlock. ParseBlock collects style prefixes, then
 * tries fixed words, then whole-line directives, and takes the rest as columns of text. Open
 * sections wait on a stack until their closer wraps the collected blocks into one. Most helpers
 * pass views into the caller's text, and the blocks hold copies. The first error travels up
 * through Result and ends the parse.
 */
#include "common/platform/receipt/parser/parser.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/platform/base/strings.h"

namespace norva::receipt {

namespace parser {

// Section kinds, shared by the line splitter, the open frames and the error texts. They view
// string literals, so a stored kind stays valid after its line is gone.
constexpr std::string_view kIf = "if";
constexpr std::string_view kEach = "each";

std::string_view Trim(std::string_view s) { return TrimUnicodeSpace(s); }

// substr clamps at the end of the text, so a text shorter than the prefix compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size is tested first because the subtraction would wrap around for a text shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A count of lines or characters held at most `cap`: a decimal integer greater than 0, however many
// digits it has (one past the 64-bit range is above the cap as well); none for any other text.
std::optional<int> CappedCount(std::string_view text, int cap) {
  if (std::optional<std::int64_t> n = ParseInt64(text)) {
    if (*n <= 0) return std::nullopt;
    // The minimum is taken in 64 bits before narrowing, so the cast cannot overflow an int.
    return static_cast<int>(std::min<std::int64_t>(*n, cap));
  }
  // Reached when ParseInt64 gave nothing, either because the text is no number or because it is
  // too large. Digits alone mean too large: "99999999999999999999" with a cap of 255 gives 255,
  // while a lone "+" leaves no digits and gives none.
  std::string_view digits = StartsWith(text, "+") ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return cap;
}

// An opening directive cut from the front of a line.
struct ControlToken {
  std::string_view kind;
  std::string expr;
};

// A line split into its opening directives, the text between, and its closing directives, both
// lists in line order.
struct Wrappers {
  std::vector<ControlToken> opens;
  std::string_view middle;
  std::vector<std::string_view> closes;
};

// Peels openers from the front until none matches, then closers from the back, trimming after each
// so that blanks between directives do not matter. "{each:lines}{if:x} T {/if}{/each}" gives the
// openers each and if, the middle "T" and the closers if and each. Whether they match is not
// looked at here; DocumentParser checks that against its stack.
Result<Wrappers> SplitControlWrappers(std::string_view line) {
  Wrappers w;
  std::string_view rest = Trim(line);
  while (true) {
    std::string_view kind;
    std::size_t opener_size = 0;
    if (StartsWith(rest, "{if:")) {
      kind = kIf;
      opener_size = 4;
    } else if (StartsWith(rest, "{each:")) {
      kind = kEach;
      opener_size = 6;
    } else {
      break;
    }
    // The first "}" ends the key, so a key cannot itself contain one.
    const std::size_t end = rest.find('}');
    if (end == std::string_view::npos) return Fail(Errorf("unterminated {} directive", kind));
    std::string_view key = Trim(rest.substr(opener_size, end - opener_size));
    if (key.empty()) return Fail(Errorf("empty {} directive", kind));
    w.opens.push_back({kind, std::string(key)});
    rest = Trim(rest.substr(end + 1));
  }
  while (true) {
    if (EndsWith(rest, "{/if}")) {
      // Closers are met from right to left. Inserting at the front restores line order, which
      // Close needs to end the innermost section first.
      w.closes.insert(w.closes.begin(), kIf);
      rest = Trim(rest.substr(0, rest.size() - 5));
    } else if (EndsWith(rest, "{/each}")) {
      w.closes.insert(w.closes.begin(), kEach);
      rest = Trim(rest.substr(0, rest.size() - 7));
    } else {
      break;
    }
  }
  w.middle = rest;
  return w;
}

// The style a line's prefixes set.
struct Style {
  // One entry per column. Columns past the end take the last entry.
  std::vector<Alignment> aligns;
  // One entry per column, where 0 means automatic. Columns past the end are automatic too.
  std::vector<int> widths;
  Font font = kFontNormal;
  bool bold = false;
};

// Collects into a local list and stores it only when each item is valid, so an error leaves the
// style as it was. A second "{a:...}" on the line replaces the first rather than adding to it.
Status ParseAlignments(std::string_view arg, Style& style) {
  std::vector<Alignment> aligns;
  for (std::string_view item : Split(arg, ',')) {
    std::string_view v = Trim(item);
    if (v != kAlignLeft && v != kAlignRight && v != kAlignCenter) {
      return Fail(Errorf("invalid alignment {}", Quote(item)));
    }
    aligns.emplace_back(v);
  }
  style.aligns = std::move(aligns);
  return Ok();
}

Status ParseWidths(std::string_view arg, Style& style) {
  std::vector<int> widths;
  for (std::string_view item : Split(arg, ',')) {
    std::string_view v = Trim(item);
    if (v == "auto") {
      // 0 stands for "auto" and cannot clash with a written width, since CappedCount refuses 0.
      widths.push_back(0);
      continue;
    }
    // Wider than any printer's line: held at the widest column rather than fail every print of the
    // template.
    std::optional<int> n = CappedCount(v, kMaxColumnWidth);
    if (!n) return Fail(Errorf("invalid width {}", Quote(v)));
    widths.push_back(*n);
  }
  style.widths = std::move(widths);
  return Ok();
}

// Cuts one style prefix from the front of the text; false when the text does not begin with one.
Result<bool> CutStyleDirective(std::string_view& text, Style& style) {
  // A double brace begins a value expression, which is text and not a prefix.
  if (!StartsWith(text, "{") || StartsWith(text, "{{")) return false;
  const std::size_t end = text.find('}');
  // A single brace with no "}" after it fails here, before ParseBlock tries the other directives.
  if (end == std::string_view::npos) return Fail(Error::New("unterminated directive"));
  std::string_view inside = text.substr(1, end - 1);
  std::string_view name = inside;
  std::string_view arg;
  if (std::size_t colon = inside.find(':'); colon != std::string_view::npos) {
    name = inside.substr(0, colon);
    arg = inside.substr(colon + 1);
  }
  // Longer names such as "qr" or "cut" are not styles. Returning false leaves the text untouched
  // for ParseBlock, as does the default case below for a name such as "s".
  if (name.size() != 1) return false;
  switch (name[0]) {
    case 'a':
      NORVA_TRY_VOID(ParseAlignments(arg, style));
      break;
    case 'w':
      NORVA_TRY_VOID(ParseWidths(arg, style));
      break;
    case 'f': {
      std::string_view v = Trim(arg);
      if (v != kFontDouble && v != kFontNormal && v != kFontSmaller) {
        return Fail(Errorf("invalid font {}", Quote(arg)));
      }
      style.font = std::string(v);
      break;
    }
    case 'b':
      style.bold = true;
      break;
    default:
      return false;
  }
  text = Trim(text.substr(end + 1));
  return true;
}

// The index of the "}" that closes a directive beginning at text[0], stepping over value expressions.
Result<std::size_t> DirectiveEnd(std::string_view text) {
  std::size_t i = 1;
  while (i < text.size()) {
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '{') {
      const std::size_t close = text.find("}}", i + 2);
      if (close == std::string_view::npos) return Fail(Error::New("unterminated template expression"));
      i = close + 2;
      continue;
    }
    if (text[i] == '}') return i;
    ++i;
  }
  return Fail(Error::New("unterminated directive"));
}

// The argument of a directive that is the whole text ("{name:" argument "}"); nothing when the text
// is not such a directive.
Result<std::optional<std::string_view>> CutWholeDirective(std::string_view text, std::string_view name) {
  if (!StartsWith(text, "{") || !StartsWith(text.substr(1), name) || text.substr(1 + name.size(), 1) != ":") {
    return std::optional<std::string_view>{};
  }
  NORVA_TRY(std::size_t end, DirectiveEnd(text));
  // The directive ends before the text does, so it is not the whole line. "{s:3} more" matches no
  // parser this way, and ParseBlock then refuses it as unknown.
  if (end != text.size() - 1) return std::optional<std::string_view>{};
  // Skips the brace, the name and the colon: for "qr" the argument starts at 4.
  const std::size_t start = name.size() + 2;
  return std::optional<std::string_view>{text.substr(start, end - start)};
}

Result<Block> ParseSpace(std::string_view arg) {
  // A larger count is held at the most the encoder feeds, rather than fail every print of the template.
  std::optional<int> n = CappedCount(Trim(arg), kMaxSpaceLines);
  if (!n) return Fail(Errorf("invalid space count {}", Quote(arg)));
  return SpaceBlock{*n};
}

// The size is read only when the argument starts exactly with "size=", and is stored as 0
// otherwise. "size= 4 :abc" gives size 4 and payload "abc", while "Size=4:abc" is all payload.
// Blanks around a payload are kept; only a payload of nothing but blanks is refused.
Result<Block> ParseQR(std::string_view arg) {
  if (Trim(arg).empty()) return Fail(Error::New("empty qr payload"));
  if (!StartsWith(arg, "size=")) return QRBlock{std::string(arg), 0, 2};
  std::string_view rest = arg.substr(5);
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return Fail(Error::New("invalid qr size directive"));
  std::string_view size_text = rest.substr(0, colon);
  std::optional<std::int64_t> size = ParseInt64(Trim(size_text));
  if (!size || *size < 1 || *size > 8) return Fail(Errorf("invalid qr size {}", Quote(size_text)));
  std::string_view payload = rest.substr(colon + 1);
  if (Trim(payload).empty()) return Fail(Error::New("empty qr payload"));
  return QRBlock{std::string(payload), static_cast<int>(*size), 2};
}

// Only the first colon separates, so "code39:a:b" has the data "a:b". The type is compared and
// stored in lower case.
Result<Block> ParseBarcode(std::string_view arg) {
  const std::size_t colon = arg.find(':');
  if (colon == std::string_view::npos) return Fail(Error::New("invalid barcode directive"));
  const std::string type = ToLowerASCII(Trim(arg.substr(0, colon)));
  bool supported = false;
  for (const char* t : kBarcodeTypes) supported = supported || type == t;
  if (!supported) return Fail(Errorf("unsupported barcode type {}", Quote(type)));
  std::string_view data = Trim(arg.substr(colon + 1));
  if (data.empty()) return Fail(Error::New("empty barcode data"));
  return BarcodeBlock{type, std::string(data), true};
}

// Standard Base64 (RFC 4648 alphabet) with padding; nothing when the text is not such.
std::optional<std::string> DecodeStdBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Each group of four digits carries 24 bits, written as three bytes from the top. "AAEC" has the
  // values 0, 0, 4 and 2, which make 258, hence the bytes 0, 1 and 2. One padding sign drops the
  // last byte, two drop the last two.
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the last group.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = Base64DigitValue(c);
      if (v[k] < 0) return std::nullopt;
    }
    const unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>((triple >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(triple & 0xFF));
  }
  return out;
}

Result<Block> ParseImage(std::string_view arg) {
  if (Trim(arg).empty()) return Fail(Error::New("empty image payload"));
  std::optional<std::string> decoded = DecodeStdBase64(arg);
  // Failing to decode is not an error: the argument is kept as its own bytes, so a value
  // expression such as "{{.x}}" passes through unchanged.
  return ImageBlock{decoded ? std::move(*decoded) : std::string(arg), 0, 0};
}

// Removes every "**" (counted without overlap); an odd count is refused.
Result<bool> StripBold(std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("**"); at != std::string::npos; at = text.find("**", at + 2)) ++count;
  if (count == 0) return false;
  if (count % 2 != 0) return Fail(Error::New("unbalanced bold marker"));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "**") == 0) {
      i += 2;
      continue;
    }
    out.push_back(text[i++]);
  }
  text = std::move(out);
  return true;
}

Result<Block> ParseTextLine(std::string_view raw, Style& style) {
  std::string text(raw);
  // Markers go before the split into columns, so a bold pair may begin in one column and end in
  // another.
  NORVA_TRY(bool marked, StripBold(text));
  style.bold = style.bold || marked;
  TextLine line;
  const std::vector<std::string_view> parts = Split(text, '\t');
  line.Columns.reserve(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Column column;
    column.Text = std::string(parts[i]);
    column.Width = i < style.widths.size() ? style.widths[i] : 0;
    if (i < style.aligns.size()) {
      column.Align = style.aligns[i];
    } else if (!style.aligns.empty()) {
      column.Align = style.aligns.back();
    }
    line.Columns.push_back(std::move(column));
  }
  TextBlock block;
  block.Lines.push_back(std::move(line));
  // The block as a whole takes the first column's alignment, or left when no prefix gave one.
  block.Alignment = style.aligns.empty() ? Alignment(kAlignLeft) : style.aligns.front();
  block.Font = style.font;
  block.Bold = style.bold;
  return block;
}

// The order of the steps matters: prefixes are cut first so that the comparisons below see only
// the content. The collected style is used by text lines alone; in front of a rule, a cut or
// another directive it is still checked but has no effect.
Result<Block> ParseBlock(std::string_view raw) {
  std::string_view text = Trim(raw);
  Style style;
  while (true) {
    NORVA_TRY(bool cut, CutStyleDirective(text, style));
    if (!cut) break;
  }
  // A line of nothing but prefixes or blanks prints as one blank line.
  if (text.empty()) return SpaceBlock{1};
  if (text == "---") return RuleBlock{};
  if (text == "{cut}") return CutBlock{false};
  if (text == "{cut:partial}") return CutBlock{true};
  if (text == "{drawer}") return DrawerBlock{};
  using WholeParser = Result<Block> (*)(std::string_view);
  static constexpr std::pair<std::string_view, WholeParser> kWhole[] = {
      {"s", ParseSpace}, {"qr", ParseQR}, {"barcode", ParseBarcode}, {"image", ParseImage}};
  for (const auto& [name, parse] : kWhole) {
    NORVA_TRY(std::optional<std::string_view> arg, CutWholeDirective(text, name));
    if (arg) return parse(*arg);
  }
  // A misspelt directive is refused here instead of being printed as text.
  if (StartsWith(text, "{") && !StartsWith(text, "{{")) return Fail(Error::New("unknown directive"));
  return ParseTextLine(text, style);
}

// One open section while its blocks are collected.
struct Frame {
  std::string_view kind;
  std::string expr;
  std::vector<Block> blocks;
};

// Takes the lines in order through ParseLine, then Finish once, which moves the result out.
class DocumentParser {
 public:
  Status ParseLine(std::string_view line) {
    NORVA_TRY(Wrappers w, SplitControlWrappers(line));
    // Openers are pushed before the middle is parsed and closers run after it, so a block between
    // them on the same line lands inside the section.
    for (ControlToken& open : w.opens) stack_.push_back(Frame{open.kind, std::move(open.expr), {}});
    // A line of openers or closers alone adds no block of its own, whereas a line with neither is
    // a true empty line and must yield a blank one.
    if (!Trim(w.middle).empty() || (w.opens.empty() && w.closes.empty())) {
      NORVA_TRY(Block block, ParseBlock(w.middle));
      Append(std::move(block));
    }
    for (std::string_view kind : w.closes) NORVA_TRY_VOID(Close(kind));
    return Ok();
  }

  Result<std::vector<Block>> Finish() {
    // Names only the innermost open section. Parse passes this error on without a line number.
    if (!stack_.empty()) return Fail(Errorf("unclosed {} {}", stack_.back().kind, Quote(stack_.back().expr)));
    return std::move(top_);
  }

 private:
  void Append(Block block) {
    if (stack_.empty()) {
      top_.push_back(std::move(block));
    } else {
      stack_.back().blocks.push_back(std::move(block));
    }
  }

  Status Close(std::string_view kind) {
    if (stack_.empty()) return Fail(Errorf("unexpected closing {}", kind));
    if (stack_.back().kind != kind) {
      return Fail(Errorf("unexpected closing {}, expected {}", kind, stack_.back().kind));
    }
    // The frame leaves the stack before Append runs, so the finished section is added to its
    // parent, or to the top level, and not to itself.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.kind == kIf) {
      Append(IfBlock{std::move(frame.expr), std::move(frame.blocks)});
    } else {
      Append(EachBlock{std::move(frame.expr), std::move(frame.blocks)});
    }
    return Ok();
  }

  std::vector<Block> top_;
  std::vector<Frame> stack_;
};

}  // namespace parser

Result<std::vector<Block>> Parse(std::string_view text) {
  std::string normalized;
  // The copy is made only when a CRLF occurs. From then on text views normalized, which therefore
  // has to live until the function returns.
  if (text.find("\r\n") != std::string_view::npos) {
    normalized.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Only a carriage return directly before a line feed is dropped; a lone one stays in the
      // line.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      normalized.push_back(text[i]);
    }
    text = normalized;
  }
  // Drops a single final line feed, so "Hello\n" is one line and "Hello\n\n" is a line and a blank
  // one.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  parser::DocumentParser parser;
  std::size_t number = 1;
  std::size_t start = 0;
  // The end is tested after parsing, so the body runs at least once and an empty template gives
  // one blank line.
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto s = parser.ParseLine(line); !s) return Fail(Wrap(fmt::format("line {}", number), s.error()));
    if (end == std::string_view::npos) break;
    start = end + 1;
    ++number;
  }
  return parser.Finish();
}

}  // namespace norva::receipt
