// The delivery canonical form against an oracle built from the JSON library's own reading of the text
// (its event reader: members in their order with repeated keys kept, number literals, decoded
// strings), written here with nothing of the form's writer: members sorted by the bytes of their
// keys, strings as the codec dumps them (with the markup and line-separator escapes, or raw for the
// provider fact form), numbers as the shortest digits the tests' document writer finds by trial with
// printf and strtod, or the exact integer the syncjson canonical form gives the literal.
// What must agree:
//   - text the library reads (no repeated key, every number within the range of a double) has
//     exactly the oracle's canonical text and hash, with and without a top-level member left out;
//   - text the library refuses, or that repeats a key, is refused by the form too; so is a number of
//     non-zero digits the library reads as zero (1e-400), which the form takes as out of range.
// Where the two readers legitimately differ the text is not judged: an unpaired surrogate escape (the
// form reads it as U+FFFD, the library refuses it) and nesting beyond the raw scanner's depth.
// The first byte of the input picks a section: the delivery documents' form, the provider fact form,
// the JSON-text equality of prices and baskets (equalProjectionJSON, sameAmendJSON,
// sameBasketExceptLines) or the string escaper on raw bytes. Any disagreement aborts.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/delivery/app/json_equality.h"
#include "backend/exchange/testing/delivery_documents_fixture.h"
#include "common/platform/base/time.h"
#include "common/platform/json/codec.h"
#include "common/platform/json/raw_json.h"
#include "common/syncjson/delivery_canonical.h"
#include "common/syncjson/syncjson.h"

namespace norva::delivery_canonical_fuzz {

namespace form = syncjson::delivery;
// The tests' own writer of delivery documents: its number writer and SHA-256 are the oracle's.
namespace docs = exchange::delivery_documents;

[[noreturn]] void Disagree(const char* what) {
  std::fprintf(stderr, "delivery canonical form disagrees: %s\n", what);
  std::abort();
}

// A value as the library's event reader reports it.
struct Node {
  enum class Kind { kNull, kTrue, kFalse, kInteger, kUnsigned, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double real = 0;
  std::string text;  // a string's decoded text, a float's literal
  std::vector<Node> items;
  // An object's members in their order, repeated keys kept: keys[i] names values[i]. (Two lists, not
  // one of pairs: a pair of Node inside Node is not complete where clang needs it.)
  std::vector<std::string> keys;
  std::vector<Node> values;
};

// Builds a Node from the library's events; the deepest nesting is kept.
class TreeReader {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return Put(Node{}); }
  bool boolean(bool v) { return Put(Node{.kind = v ? Node::Kind::kTrue : Node::Kind::kFalse}); }
  bool number_integer(number_integer_t v) { return Put(Node{.kind = Node::Kind::kInteger, .integer = v}); }
  bool number_unsigned(number_unsigned_t v) {
    return Put(Node{.kind = Node::Kind::kUnsigned, .unsigned_integer = v});
  }
  bool number_float(number_float_t v, const string_t& literal) {
    return Put(Node{.kind = Node::Kind::kFloat, .real = v, .text = literal});
  }
  bool string(string_t& v) { return Put(Node{.kind = Node::Kind::kString, .text = v}); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(Node::Kind::kObject); }
  bool key(string_t& k) {
    key_ = k;
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Node::Kind::kArray); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Node root;
  int max_depth = 0;

 private:
  struct Open_ {
    Node node;
    std::string key;  // the member name the container is the value of
  };

  bool Put(Node n) {
    if (open_.empty()) {
      root = std::move(n);
      return true;
    }
    Node& parent = open_.back().node;
    if (parent.kind == Node::Kind::kObject) {
      parent.keys.push_back(key_);
      parent.values.push_back(std::move(n));
    } else {
      parent.items.push_back(std::move(n));
    }
    return true;
  }
  bool Open(Node::Kind kind) {
    open_.push_back({Node{.kind = kind}, key_});
    max_depth = std::max(max_depth, static_cast<int>(open_.size()));
    return true;
  }
  bool Close() {
    Open_ done = std::move(open_.back());
    open_.pop_back();
    key_ = std::move(done.key);
    return Put(std::move(done.node));
  }

  std::vector<Open_> open_;
  std::string key_;
};

// The library's reading of the whole text. It ends a text at a NUL byte (reading "1\0x" as 1), so a
// text that holds one is taken as refused: no JSON text holds a raw NUL.
std::optional<TreeReader> Read(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  TreeReader reader;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  return reader;
}

// Whether the text holds a \u escape of a surrogate, which the two readers take differently.
bool HasSurrogateEscape(std::string_view text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == 'u' && (text[i + 2] == 'd' || text[i + 2] == 'D')) return true;
  }
  return false;
}

// Nesting the raw scanner (kRawJSONMaxDepth) may refuse.
bool TooDeep(const TreeReader& r) { return r.max_depth >= json::kRawJSONMaxDepth; }

// The string as the codec dumps it, with '<', '>', '&', U+2028 and U+2029 escaped when markup is.
std::string OracleString(const std::string& s, bool markup) {
  const std::string dumped = json::Dump(json::Json(s), markup);
  return markup ? json::EscapeLineSeparators(dumped) : dumped;
}

// The integer a float literal names, by the syncjson canonical form's exact decimal; nothing when it
// names none within 64 bits or lies beyond the provider fact form's bounds (32 bytes, exponent 1000).
std::optional<std::int64_t> OracleInteger(const std::string& literal) {
  if (literal.size() > 32) return std::nullopt;
  if (const std::size_t e = literal.find_first_of("eE"); e != std::string::npos) {
    std::size_t at = e + 1;
    if (at < literal.size() && (literal[at] == '+' || literal[at] == '-')) ++at;
    int exponent = 0;
    for (; at < literal.size(); ++at) {
      exponent = exponent * 10 + (literal[at] - '0');
      if (exponent > 1000) return std::nullopt;
    }
  }
  auto exact = syncjson::Canonical(literal);
  if (!exact || exact->find('.') != std::string::npos) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(exact->data(), exact->data() + exact->size(), v);
  if (ec != std::errc{} || end != exact->data() + exact->size()) return std::nullopt;
  return v;
}

// Whether the digits before the exponent of a number literal name anything but zero.
bool NonZeroDigits(std::string_view literal) {
  const std::string_view digits = literal.substr(0, literal.find_first_of("eE"));
  return digits.find_first_of("123456789") != std::string_view::npos;
}

bool IsTimeMember(std::string_view key) {
  const auto& names = form::kProviderFactTimeMembers;
  return std::find(std::begin(names), std::end(names), key) != std::end(names);
}

// The oracle's canonical text, or nothing when the form must refuse the value.
struct Oracle {
  bool markup = true;
  bool integers = false;
  bool times = false;

  std::optional<std::string> Write(const Node& n, std::string_view omit = {}, bool time_member = false) const {
    switch (n.kind) {
      case Node::Kind::kNull: return "null";
      case Node::Kind::kTrue: return "true";
      case Node::Kind::kFalse: return "false";
      case Node::Kind::kInteger:
        // Only "-0" reads as a signed zero: a literal without a minus reads as unsigned.
        if (integers) return std::to_string(n.integer);
        return n.integer == 0 ? std::string("-0") : docs::CanonicalNumber(static_cast<double>(n.integer));
      case Node::Kind::kUnsigned:
        if (integers) {
          if (n.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
          }
          return std::to_string(n.unsigned_integer);
        }
        return docs::CanonicalNumber(static_cast<double>(n.unsigned_integer));
      case Node::Kind::kFloat:
        if (integers) {
          auto v = OracleInteger(n.text);
          if (!v) return std::nullopt;
          return std::to_string(*v);
        }
        // A literal beyond the range of a double is refused: one the library reads as infinite, and
        // one of non-zero digits it reads as zero (1e-400).
        if (!std::isfinite(n.real) || (n.real == 0 && NonZeroDigits(n.text))) return std::nullopt;
        return docs::CanonicalNumber(n.real);
      case Node::Kind::kString: {
        if (!(times && time_member)) return OracleString(n.text, markup);
        auto t = ParseRFC3339(n.text);
        if (!t) return std::nullopt;
        return OracleString(FormatRFC3339(*t), markup);
      }
      case Node::Kind::kArray: {
        std::string out = "[";
        for (std::size_t i = 0; i < n.items.size(); ++i) {
          auto item = Write(n.items[i], {}, time_member);
          if (!item) return std::nullopt;
          out += (i > 0 ? "," : "") + *item;
        }
        return out + "]";
      }
      case Node::Kind::kObject: {
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < n.keys.size(); ++i) {
          if (omit.empty() || n.keys[i] != omit) order.push_back(i);
        }
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return n.keys[a] < n.keys[b]; });
        std::string out = "{";
        for (std::size_t i = 0; i < order.size(); ++i) {
          const std::string& key = n.keys[order[i]];
          if (i > 0 && key == n.keys[order[i - 1]]) return std::nullopt;  // a repeated key
          auto value = Write(n.values[order[i]], {}, IsTimeMember(key));
          if (!value) return std::nullopt;
          out += (i > 0 ? "," : "") + OracleString(key, markup) + ":" + *value;
        }
        return out + "}";
      }
    }
    return std::nullopt;
  }
};

// The form on the text against the oracle, with omit_member left out at the top level.
void CheckForm(std::string_view text, const Oracle& oracle, const form::DocumentForm& document_form,
               std::string_view omit_member) {
  auto got = form::CanonicalDocumentText(text, omit_member, document_form);
  auto hash = form::CanonicalDocumentHash(text, omit_member, document_form);
  if (got.has_value() != hash.has_value()) Disagree("the text and the hash");
  if (got && *hash != docs::Sha256Hex(*got)) Disagree("the hash is not the SHA-256 of the text");
  auto tree = Read(text);
  if (!tree) {
    if (got && !HasSurrogateEscape(text)) Disagree("a text the library refuses was accepted");
    return;
  }
  if (TooDeep(*tree)) return;
  const std::optional<std::string> want = oracle.Write(tree->root, omit_member);
  if (!want) {
    if (got) Disagree("a value the oracle refuses was accepted");
    return;
  }
  if (!got) Disagree("a value the oracle writes was refused");
  if (*got != *want) Disagree("the canonical text differs from the oracle's");
}

// The omitted member: the name of one of the top-level members, chosen by the input.
std::string OmittedMember(std::string_view text, std::uint8_t choice) {
  auto tree = Read(text);
  if (!tree || tree->root.kind != Node::Kind::kObject || tree->root.keys.empty()) return "hash";
  return tree->root.keys[choice % tree->root.keys.size()];
}

void DocumentForms(std::string_view text, std::uint8_t choice, bool provider_fact) {
  const Oracle oracle{.markup = !provider_fact, .integers = provider_fact, .times = provider_fact};
  const form::DocumentForm document_form = provider_fact ? form::kProviderFactForm : form::DocumentForm{};
  CheckForm(text, oracle, document_form, {});
  if (!provider_fact) CheckForm(text, oracle, document_form, OmittedMember(text, choice));
}

// The literal text of a number as written (a float's literal; an integer's digits, "-0" the one
// integer zero that reads as signed).
std::string Literal(const Node& n) {
  if (n.kind == Node::Kind::kFloat) return n.text;
  if (n.kind == Node::Kind::kUnsigned) return std::to_string(n.unsigned_integer);
  return n.integer == 0 ? "-0" : std::to_string(n.integer);
}

bool IsNumber(const Node& n) {
  return n.kind == Node::Kind::kInteger || n.kind == Node::Kind::kUnsigned || n.kind == Node::Kind::kFloat;
}

bool RepeatsKey(const Node& n) {
  std::vector<std::string> keys = n.keys;
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// Deep equality, numbers by literal text; an object that repeats a key equals nothing.
bool Same(const Node& a, const Node& b) {
  if (IsNumber(a) || IsNumber(b)) return IsNumber(a) && IsNumber(b) && Literal(a) == Literal(b);
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Node::Kind::kString: return a.text == b.text;
    case Node::Kind::kArray:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!Same(a.items[i], b.items[i])) return false;
      }
      return true;
    case Node::Kind::kObject:
      if (RepeatsKey(a) || RepeatsKey(b) || a.keys.size() != b.keys.size()) return false;
      for (std::size_t i = 0; i < a.keys.size(); ++i) {
        auto it = std::find(b.keys.begin(), b.keys.end(), a.keys[i]);
        if (it == b.keys.end() || !Same(a.values[i], b.values[it - b.keys.begin()])) return false;
      }
      return true;
    default: return true;
  }
}

const Node* LastMember(const Node& object, std::string_view key) {
  const Node* found = nullptr;
  for (std::size_t i = 0; i < object.keys.size(); ++i) {
    if (object.keys[i] == key) found = &object.values[i];
  }
  return found;
}

void Equality(std::string_view a, std::string_view b) {
  const bool same = delivery::app::equalProjectionJSON(a, b);
  if (same != delivery::app::sameAmendJSON(a, b)) Disagree("sameAmendJSON and equalProjectionJSON");
  if (same != delivery::app::equalProjectionJSON(b, a)) Disagree("equality is not symmetric");
  const bool basket = delivery::app::sameBasketExceptLines(a, b);
  if (HasSurrogateEscape(a) || HasSurrogateEscape(b)) return;
  auto ta = Read(a);
  auto tb = Read(b);
  if ((ta && TooDeep(*ta)) || (tb && TooDeep(*tb))) return;
  if (same != (ta && tb && Same(ta->root, tb->root))) Disagree("equalProjectionJSON differs from the oracle");
  // The basket rule: both objects with non-empty "lines" arrays, the same once the candidate's lines
  // are the base's.
  bool want_basket = false;
  if (ta && tb && ta->root.kind == Node::Kind::kObject && tb->root.kind == Node::Kind::kObject) {
    const Node* base_lines = LastMember(ta->root, "lines");
    const Node* candidate_lines = LastMember(tb->root, "lines");
    const auto lines_ok = [](const Node* l) {
      return l != nullptr && l->kind == Node::Kind::kArray && !l->items.empty();
    };
    if (lines_ok(base_lines) && lines_ok(candidate_lines)) {
      Node rewritten = tb->root;
      for (std::size_t i = 0; i < rewritten.keys.size(); ++i) {
        if (rewritten.keys[i] == "lines") rewritten.values[i] = *base_lines;
      }
      want_basket = Same(ta->root, rewritten);
    }
  }
  if (basket != want_basket) Disagree("sameBasketExceptLines differs from the oracle");
}

// The escaper on raw bytes: any bytes give one JSON string; valid UTF-8 is written as the codec dumps
// it and decodes to itself.
void Escaper(std::string_view bytes) {
  const std::string text(bytes);
  bool valid = true;
  try {
    (void)nlohmann::json(text).dump();
  } catch (const nlohmann::json::exception&) {
    valid = false;
  }
  for (bool markup : {true, false}) {
    std::string out;
    form::AppendCanonicalString(out, bytes, markup);
    auto decoded = form::DecodeJSONString(out);
    if (!decoded) Disagree("the escaper wrote no JSON string");
    if (!valid) continue;
    if (out != OracleString(text, markup)) Disagree("the escaper differs from the codec's dump");
    if (*decoded != text) Disagree("the escaped text does not decode to itself");
  }
}

}  // namespace norva::delivery_canonical_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norva::delivery_canonical_fuzz;
  if (size < 2) return 0;
  const std::uint8_t section = data[0];
  const std::uint8_t choice = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (section % 4) {
    case 0: DocumentForms(text, choice, /*provider_fact=*/false); break;
    case 1: DocumentForms(text, choice, /*provider_fact=*/true); break;
    case 2: {
      // The two texts are split at the first byte 0xFF (no JSON text holds one), else at the
      // choice's share of the text.
      const std::size_t mark = text.find('\xFF');
      if (mark != std::string_view::npos) {
        Equality(text.substr(0, mark), text.substr(mark + 1));
      } else {
        const std::size_t at = text.size() * choice / 255;
        Equality(text.substr(0, at), text.substr(at));
      }
      break;
    }
    default: Escaper(text); break;
  }
  return 0;
}
