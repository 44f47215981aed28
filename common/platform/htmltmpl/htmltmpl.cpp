/*
 * Turns template texts into trees of nodes and renders them against a tree of Values, escaping
 * text values for HTML. Set::Parse fills the function table first, because the Parser consults it
 * to read expressions, then parses the sources into one map of templates and finally checks that
 * included names exist. Set::Render walks the nodes with a Renderer, which appends to one output
 * string and keeps a stack of scopes: #each and #with push a value, and plain names are searched
 * from the innermost scope outwards. The first error ends the parse or the rendering.
 */
#include "common/platform/htmltmpl/htmltmpl.h"

#include <fmt/format.h>

namespace norva::htmltmpl {

// ---- Values ----------------------------------------------------------------------------------------

Value Value::Object(Members members) {
  Value v;
  v.v_ = std::make_shared<Members>(std::move(members));
  return v;
}

// A value that is no list, null included, gives an empty span. The span looks into the list the
// value holds, so the value must be kept while the items are in use.
std::span<const Value> Value::Items() const {
  if (const auto* list = std::get_if<std::shared_ptr<List>>(&v_)) return **list;
  return {};
}

// Null means either that this is no object or that it has no such member; a member that holds a
// null value still gives a pointer.
const Value* Value::Member(std::string_view name) const {
  const auto* members = std::get_if<std::shared_ptr<Members>>(&v_);
  if (members == nullptr) return nullptr;
  for (const auto& [key, value] : **members) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Must be called on an object: on another kind std::get throws std::bad_variant_access. A known
// name keeps its place and gets the new value, so names stay unique among members added here.
Value& Value::Set(std::string name, Value value) {
  auto& members = *std::get<std::shared_ptr<Members>>(v_);
  for (auto& [key, existing] : members) {
    if (key == name) {
      existing = std::move(value);
      return *this;
    }
  }
  members.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Null, false, 0, "" and an empty list are false. An object is true even without members, and so
// is the text "0".
bool Value::Truthy() const {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return false;
        else if constexpr (std::is_same_v<T, bool>) return v;
        else if constexpr (std::is_same_v<T, std::int64_t>) return v != 0;
        else if constexpr (std::is_same_v<T, std::string>) return !v.empty();
        else if constexpr (std::is_same_v<T, std::shared_ptr<List>>) return !v->empty();
        else return true;
      },
      v_);
}

// Kinds are never converted, so the number 1 and the text "1" differ. Lists are compared item by
// item, but objects by identity: two objects built separately are unequal even with the same
// members.
bool Value::operator==(const Value& other) const {
  if (v_.index() != other.v_.index()) return false;
  if (IsList()) {
    auto a = Items(), b = other.Items();
    // This form of std::equal takes both ends, so lists of different length are unequal and
    // neither is read past its end.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  if (IsObject()) return std::get<std::shared_ptr<Members>>(v_) == std::get<std::shared_ptr<Members>>(other.v_);
  return v_ == other.v_;
}

// Works on one character at a time and does not recognise text that is already escaped: "&lt;"
// comes out as "&amp;lt;".
std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// ---- Parsed form -----------------------------------------------------------------------------------

struct Arg {
  bool literal = false;
  std::string text;                // the literal, or the path as written
  bool relative = false;           // the path starts at "."
  std::vector<std::string> names;  // the path's names ("." alone has none)
};

// For example, eq state "on" gives the function "eq" with two arguments, and user.name gives no
// function and one argument. ParseExpr guarantees that single argument when the function is empty,
// and Eval relies on it.
struct Expr {
  std::string function;  // empty: the single argument is the value
  std::vector<Arg> args;
};

struct Set::Node {
  enum class Kind { kText, kOutput, kIf, kEach, kWith, kInclude };
  Kind kind = Kind::kText;
  std::string text;  // text, or the included template's name
  // Counted from 1, the line of the opening tag; text nodes leave it at 0.
  std::size_t line = 0;
  // kOutput: branches[0].first. kIf: every condition with its body. kEach, kWith: one branch.
  std::vector<std::pair<Expr, std::vector<Node>>> branches;
  // The #else body: for kIf when no condition held, for kEach when there are no items, for kWith
  // when the value is not truthy.
  std::vector<Node> otherwise;
};

// Templates of all sources share one set of names. The functions serve twice, when expressions are
// parsed and when they are evaluated; the transparent comparison lets both maps be searched with a
// string_view.
struct Set::Impl {
  std::map<std::string, std::vector<Node>, std::less<>> templates;
  std::map<std::string, Function, std::less<>> functions;
};

namespace htmltmpl {

using Node = Set::Node;

struct Tag {
  std::string body;  // trimmed text between the braces
  std::size_t line;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

Error ParseError(std::string_view source, std::size_t line, std::string_view what) {
  return Wrap(kErrTemplate, fmt::format("{}:{}: {}", source, line, what));
}

// Splits "a b \"c d\"" into its words; a quoted text is one word, quotes kept.
Result<std::vector<std::string>> Words(std::string_view text, std::string_view source, std::size_t line) {
  // Only a space or a tab parts two words. A quote opens a text only at the start of a word, and
  // there is no escape for a quote inside it.
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    std::size_t start = i;
    if (text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') ++i;
      if (i == text.size()) return Fail(ParseError(source, line, "unterminated text"));
      ++i;
    } else {
      while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    }
    words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The word comes from Words, so it is not empty, and one that starts with a quote also ends with
// another one.
Result<Arg> ParseArg(const std::string& word, std::string_view source, std::size_t line) {
  Arg arg;
  arg.text = word;
  if (word.front() == '"') {
    arg.literal = true;
    arg.text = word.substr(1, word.size() - 2);
    return arg;
  }
  std::string_view rest = word;
  // A lone "." stands for the current scope's value itself, so it gets no names.
  if (rest == ".") {
    arg.relative = true;
    return arg;
  }
  if (rest.front() == '.') {
    arg.relative = true;
    rest.remove_prefix(1);
  }
  while (true) {
    // "user.name" is cut at index 4 into "user" and then "name". An empty name, as in "a..b", "a."
    // or "..a", is refused.
    std::size_t dot = rest.find('.');
    std::string_view name = rest.substr(0, dot);
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsNameChar))
      return Fail(ParseError(source, line, fmt::format("bad path {:?}", word)));
    arg.names.emplace_back(name);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return arg;
}

Result<Expr> ParseExpr(std::string_view text, const std::map<std::string, Function, std::less<>>& functions,
                       std::string_view source, std::size_t line) {
  NORVA_TRY(auto words, Words(text, source, line));
  if (words.empty()) return Fail(ParseError(source, line, "empty expression"));
  Expr expr;
  std::size_t first = 0;
  // A function's name wins over a member of the same name, which is then reached as ".name". The
  // number of arguments is not checked here: "eq a" parses and fails when it is rendered.
  if (functions.contains(words[0])) {
    expr.function = words[0];
    first = 1;
  } else if (words.size() > 1) {
    return Fail(ParseError(source, line, fmt::format("unknown function {:?}", words[0])));
  }
  for (std::size_t i = first; i < words.size(); ++i) {
    NORVA_TRY(auto arg, ParseArg(words[i], source, line));
    expr.args.push_back(std::move(arg));
  }
  return expr;
}

// The parser's walk over one source: the tokens in order and where the walk stands.
class Parser {
 public:
  // Holds views of the source and a reference to the function table, so all three must outlive the
  // parser.
  Parser(std::string_view source_name, std::string_view text, const std::map<std::string, Function, std::less<>>& functions)
      : source_(source_name), text_(text), functions_(functions) {}

  Status ParseTop(std::map<std::string, std::vector<Node>, std::less<>>& out) {
    while (true) {
      std::string text;
      std::optional<Tag> tag;
      NORVA_TRY_VOID(Next(text, tag));
      // Between definitions only white space and comment tags are allowed.
      if (!Trim(text).empty()) return Fail(ParseError(source_, line_, "text outside a template definition"));
      if (!tag) return Ok();
      if (tag->body.starts_with('!')) continue;
      if (!tag->body.starts_with("#define ")) return Fail(ParseError(source_, tag->line, "expected {{#define name}}"));
      // 8 is the length of "#define " with its space.
      std::string name(Trim(std::string_view(tag->body).substr(8)));
      if (name.empty()) return Fail(ParseError(source_, tag->line, "template without a name"));
      std::vector<Node> body;
      std::string end;
      NORVA_TRY_VOID(ParseBody(body, end));
      // ParseBody stops at whatever closing or else tag belongs to no inner block, so a stray
      // {{/if}} or {{#else}} ends up here as well.
      if (end != "/define") return Fail(ParseError(source_, tag->line, "{{#define}} without {{/define}}"));
      // The map is shared by all sources, so a name may not be repeated in another source either.
      if (out.contains(name)) return Fail(ParseError(source_, tag->line, fmt::format("template {:?} defined twice", name)));
      out.emplace(std::move(name), std::move(body));
    }
  }

 private:
  // The text up to the next tag, and the tag (none at the end of the source).
  Status Next(std::string& text, std::optional<Tag>& tag) {
    std::size_t open = text_.find("{{", pos_);
    // The tag is left as it was passed in, so callers hand over a fresh, empty optional and read
    // its emptiness as the end of the source.
    if (open == std::string_view::npos) {
      text = std::string(text_.substr(pos_));
      CountLines(text);
      pos_ = text_.size();
      return Ok();
    }
    text = std::string(text_.substr(pos_, open - pos_));
    CountLines(text);
    // The first "}}" closes the tag, even one inside a quoted text.
    std::size_t close = text_.find("}}", open + 2);
    if (close == std::string_view::npos) return Fail(ParseError(source_, line_, "unclosed {{"));
    std::string_view body = text_.substr(open + 2, close - open - 2);
    // The line is taken before the lines of the body are counted, so a tag spread over several
    // lines is reported where it opens.
    tag = Tag{std::string(Trim(body)), line_};
    CountLines(body);
    pos_ = close + 2;
    return Ok();
  }

  void CountLines(std::string_view s) { line_ += static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

  // Nodes up to a closing or else tag, whose body is left in end ("" at the end of the source).
  Status ParseBody(std::vector<Node>& nodes, std::string& end, std::string* else_expr = nullptr) {
    // Each block calls this again for its bodies. The tag that ends a body is consumed here and
    // its text passed up, and the caller decides whether it fits the block.
    while (true) {
      std::string text;
      std::optional<Tag> tag;
      NORVA_TRY_VOID(Next(text, tag));
      // Text is kept as written, including the line ends around tags.
      if (!text.empty()) nodes.push_back(Node{.kind = Node::Kind::kText, .text = std::move(text)});
      if (!tag) {
        end.clear();
        return Ok();
      }
      std::string_view body = tag->body;
      if (body.empty()) return Fail(ParseError(source_, tag->line, "empty tag"));
      if (body.starts_with('!')) continue;
      // Has to be tested before the general '#' case below, which would report else and elif as
      // unknown blocks.
      if (body.starts_with('/') || body == "#else" || body.starts_with("#elif ")) {
        end = std::string(body);
        // Without else_expr, as in a definition's own body or after #else, the condition is
        // dropped, but "#elif" still comes back as the end and the caller refuses it.
        if (else_expr != nullptr && body.starts_with("#elif ")) *else_expr = std::string(Trim(body.substr(6)));
        if (body.starts_with("#elif ")) end = "#elif";
        return Ok();
      }
      if (body.starts_with('>')) {
        nodes.push_back(Node{.kind = Node::Kind::kInclude, .text = std::string(Trim(body.substr(1))), .line = tag->line});
        continue;
      }
      if (body.starts_with('#')) {
        // In "#if a.b" the space is at index 3, so the word is the 2 characters "if" and the rest
        // is "a.b". Without a space the rest is empty and ParseExpr refuses it.
        std::size_t space = body.find(' ');
        std::string_view word = body.substr(1, space == std::string_view::npos ? std::string_view::npos : space - 1);
        std::string_view rest = space == std::string_view::npos ? std::string_view() : Trim(body.substr(space));
        Node node;
        node.line = tag->line;
        if (word == "if") node.kind = Node::Kind::kIf;
        else if (word == "each") node.kind = Node::Kind::kEach;
        else if (word == "with") node.kind = Node::Kind::kWith;
        else return Fail(ParseError(source_, tag->line, fmt::format("unknown block {:?}", word)));
        std::string closing = "/" + std::string(word);
        std::string cond(rest);
        // One turn for each condition of an #if chain; the other blocks leave after the first
        // turn. Errors in an #elif condition carry the line of the opening tag.
        while (true) {
          NORVA_TRY(auto expr, ParseExpr(cond, functions_, source_, tag->line));
          std::vector<Node> branch;
          std::string branch_end, next_cond;
          NORVA_TRY_VOID(ParseBody(branch, branch_end, &next_cond));
          node.branches.emplace_back(std::move(expr), std::move(branch));
          if (branch_end == "#elif" && node.kind == Node::Kind::kIf) {
            cond = next_cond;
            continue;
          }
          // The else body must be ended by the block's own closing tag, so a second #else or a
          // later #elif fails the check below.
          if (branch_end == "#else") {
            std::string else_end;
            NORVA_TRY_VOID(ParseBody(node.otherwise, else_end));
            branch_end = else_end;
          }
          if (branch_end != closing)
            return Fail(ParseError(source_, tag->line, fmt::format("{{{{#{}}}}} closed by {:?}", word, branch_end)));
          break;
        }
        nodes.push_back(std::move(node));
        continue;
      }
      // A tag with no special first character is an expression whose value is written out.
      NORVA_TRY(auto expr, ParseExpr(body, functions_, source_, tag->line));
      Node node{.kind = Node::Kind::kOutput, .line = tag->line};
      node.branches.emplace_back(std::move(expr), std::vector<Node>{});
      nodes.push_back(std::move(node));
    }
  }

  std::string_view source_;
  std::string_view text_;
  const std::map<std::string, Function, std::less<>>& functions_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

// Runs when all sources are parsed, so a template may include one that is defined later. It looks
// at names without following them, so templates that include each other do not make it loop.
Status CheckIncludes(const std::vector<Node>& nodes, const Set::Impl& impl) {
  for (const Node& node : nodes) {
    if (node.kind == Node::Kind::kInclude && !impl.templates.contains(node.text))
      return Fail(Wrap(kErrTemplate, fmt::format("include of undefined template {:?}", node.text)));
    for (const auto& [expr, body] : node.branches) NORVA_TRY_VOID(CheckIncludes(body, impl));
    NORVA_TRY_VOID(CheckIncludes(node.otherwise, impl));
  }
  return Ok();
}

// ---- Rendering -------------------------------------------------------------------------------------

class Renderer {
 public:
  Renderer(const Set::Impl& impl, std::string& out) : impl_(impl), out_(out) {}

  Status Run(std::string_view name, std::vector<const Value*>& scopes, int depth) {
    // Set::Render starts at 0 and each include adds 1, so 32 nested includes pass and the next one
    // fails. This is what ends a template that keeps including itself.
    if (depth > 32) return Fail(Wrap(kErrTemplate, "templates include each other too deeply"));
    auto it = impl_.templates.find(name);
    if (it == impl_.templates.end()) return Fail(Wrap(kErrTemplate, fmt::format("no template {:?}", name)));
    // The caller's scopes are passed on, so an included template sees the same names as the place
    // that includes it.
    return Nodes(it->second, scopes, depth, name);
  }

 private:
  Status Nodes(const std::vector<Node>& nodes, std::vector<const Value*>& scopes, int depth, std::string_view tmpl) {
    for (const Node& node : nodes) {
      switch (node.kind) {
        case Node::Kind::kText:
          // Template text goes out unescaped; escaping applies to values, in Write.
          out_ += node.text;
          break;
        case Node::Kind::kOutput: {
          NORVA_TRY(auto value, Eval(node.branches[0].first, scopes, tmpl, node.line));
          NORVA_TRY_VOID(Write(value, tmpl, node.line));
          break;
        }
        case Node::Kind::kIf: {
          bool taken = false;
          // Conditions after the first truthy one are not evaluated, so an unknown name in them
          // goes unnoticed in that rendering.
          for (const auto& [cond, body] : node.branches) {
            NORVA_TRY(auto value, Eval(cond, scopes, tmpl, node.line));
            if (value.Truthy()) {
              NORVA_TRY_VOID(Nodes(body, scopes, depth, tmpl));
              taken = true;
              break;
            }
          }
          if (!taken) NORVA_TRY_VOID(Nodes(node.otherwise, scopes, depth, tmpl));
          break;
        }
        case Node::Kind::kEach: {
          NORVA_TRY(auto value, Eval(node.branches[0].first, scopes, tmpl, node.line));
          // Null counts as an empty list and leads to the #else body; another kind that is no list
          // is an error.
          if (!value.IsNull() && !value.IsList())
            return Fail(Wrap(kErrTemplate, fmt::format("{}:{}: #each over a value that is no list", tmpl, node.line)));
          auto items = value.Items();
          if (items.empty()) {
            NORVA_TRY_VOID(Nodes(node.otherwise, scopes, depth, tmpl));
            break;
          }
          for (const Value& item : items) {
            scopes.push_back(&item);
            Status s = Nodes(node.branches[0].second, scopes, depth, tmpl);
            // Popped before the status is looked at, so the stack is back in its former state on
            // failure too.
            scopes.pop_back();
            NORVA_TRY_VOID(s);
          }
          break;
        }
        case Node::Kind::kWith: {
          NORVA_TRY(auto value, Eval(node.branches[0].first, scopes, tmpl, node.line));
          if (!value.Truthy()) {
            NORVA_TRY_VOID(Nodes(node.otherwise, scopes, depth, tmpl));
            break;
          }
          // The scope points at this local value, which lives until the end of the case, longer
          // than the body's rendering.
          scopes.push_back(&value);
          Status s = Nodes(node.branches[0].second, scopes, depth, tmpl);
          scopes.pop_back();
          NORVA_TRY_VOID(s);
          break;
        }
        case Node::Kind::kInclude:
          NORVA_TRY_VOID(Run(node.text, scopes, depth + 1));
          break;
      }
    }
    return Ok();
  }

  Result<Value> Lookup(const Arg& arg, const std::vector<const Value*>& scopes, std::string_view tmpl,
                       std::size_t line) {
    if (arg.literal) return Value(arg.text);
    const Value* at = nullptr;
    std::size_t next = 0;
    if (arg.relative) {
      // A path that starts at "." looks in the innermost scope alone. The stack is never empty,
      // because Render puts the data at its bottom.
      at = scopes.back();
    } else {
      // The innermost scope that has the first name decides. If its user lacks name, "user.name"
      // fails even when an outer scope's user has one. Scopes that are no objects, such as text
      // items of an #each, are passed over.
      for (auto it = scopes.rbegin(); it != scopes.rend() && at == nullptr; ++it) at = (*it)->Member(arg.names[0]);
      if (at == nullptr) return Fail(Wrap(kErrTemplate, fmt::format("{}:{}: unknown name {:?}", tmpl, line, arg.text)));
      next = 1;
    }
    for (; next < arg.names.size(); ++next) {
      // Null ends the path quietly: with a null user, "user.name" is null and writes nothing,
      // whereas a name that a non-null value lacks is an error.
      if (at->IsNull()) return Value();
      const Value* member = at->Member(arg.names[next]);
      if (member == nullptr) return Fail(Wrap(kErrTemplate, fmt::format("{}:{}: unknown name {:?}", tmpl, line, arg.text)));
      at = member;
    }
    return *at;
  }

  Result<Value> Eval(const Expr& expr, const std::vector<const Value*>& scopes, std::string_view tmpl, std::size_t line) {
    if (expr.function.empty()) return Lookup(expr.args[0], scopes, tmpl, line);
    std::vector<Value> args;
    args.reserve(expr.args.size());
    for (const Arg& arg : expr.args) {
      NORVA_TRY(auto value, Lookup(arg, scopes, tmpl, line));
      args.push_back(std::move(value));
    }
    // The name is known to be in the table, since ParseExpr sets a function only after finding it
    // there.
    auto result = impl_.functions.find(expr.function)->second(args);
    if (!result) return Fail(Wrap(kErrTemplate, fmt::format("{}:{}: {}: {}", tmpl, line, expr.function, result.error().message())));
    return result;
  }

  // Text is escaped whether it comes from the data, a literal or a function's result; numbers and
  // booleans contain nothing to escape.
  Status Write(const Value& value, std::string_view tmpl, std::size_t line) {
    if (value.IsNull()) return Ok();
    if (const bool* b = value.AsBool()) out_ += *b ? "true" : "false";
    else if (const std::int64_t* i = value.AsInt()) out_ += std::to_string(*i);
    else if (const std::string* s = value.AsString()) out_ += EscapeHTML(*s);
    else return Fail(Wrap(kErrTemplate, fmt::format("{}:{}: a list or object cannot be written", tmpl, line)));
    return Ok();
  }

  const Set::Impl& impl_;
  std::string& out_;
};

// Literals are always text, so eq count "1" is false when count is the number 1.
Result<Value> Eq(std::span<const Value> args) {
  if (args.size() != 2) return Fail(Wrap(kErrTemplate, "eq takes two arguments"));
  return Value(args[0] == args[1]);
}
Result<Value> Ne(std::span<const Value> args) {
  if (args.size() != 2) return Fail(Wrap(kErrTemplate, "ne takes two arguments"));
  return Value(!(args[0] == args[1]));
}
// Follows Truthy, so it is true for null, 0, "" and an empty list, and false for an object without
// members.
Result<Value> Not(std::span<const Value> args) {
  if (args.size() != 1) return Fail(Wrap(kErrTemplate, "not takes one argument"));
  return Value(!args[0].Truthy());
}

}  // namespace htmltmpl

Result<Set> Set::Parse(std::span<const std::pair<std::string, std::string>> sources, std::map<std::string, Function> functions) {
  auto impl = std::make_shared<Impl>();
  impl->functions.emplace("eq", htmltmpl::Eq);
  impl->functions.emplace("ne", htmltmpl::Ne);
  impl->functions.emplace("not", htmltmpl::Not);
  // Overwrites, so a caller's function named eq, ne or not replaces the built-in one. The table
  // must be complete before the first source is parsed.
  for (auto& [name, fn] : functions) impl->functions.insert_or_assign(name, std::move(fn));
  for (const auto& [source, text] : sources) {
    htmltmpl::Parser parser(source, text, impl->functions);
    NORVA_TRY_VOID(parser.ParseTop(impl->templates));
  }
  // A second pass, because an include may name a template from a later source.
  for (const auto& [name, nodes] : impl->templates) NORVA_TRY_VOID(htmltmpl::CheckIncludes(nodes, *impl));
  Set set;
  set.impl_ = std::move(impl);
  return set;
}

// A set that was never filled by Parse has no impl_ and so has no templates.
bool Set::Has(std::string_view name) const { return impl_ && impl_->templates.contains(name); }

Result<std::string> Set::Render(std::string_view name, const Value& data) const {
  if (!impl_) return Fail(Wrap(kErrTemplate, "empty template set"));
  std::string out;
  // The data is the outermost scope, searched last. The stack and the output belong to this call,
  // and after an error the partial output is dropped.
  std::vector<const Value*> scopes{&data};
  htmltmpl::Renderer renderer(*impl_, out);
  NORVA_TRY_VOID(renderer.Run(name, scopes, 0));
  return out;
}

}  // namespace norva::htmltmpl
