#pragma once
// A small HTML template set that escapes every value it writes. Pages are drawn from named templates
// over a tree of plain values; nothing a value holds can become markup, so text that comes from
// elsewhere (names synced from the cloud, a typed code) is always shown as text.
//
// Syntax, inside "{{" and "}}":
//   {{#define name}} ... {{/define}}   a named template (only at the top level of the source)
//   {{expr}}                           the value, HTML-escaped
//   {{#if expr}} ... {{#elif expr}} ... {{#else}} ... {{/if}}
//   {{#each expr}} ... {{#else}} ... {{/each}}   the body once per list item ("." is the item);
//                                      the else part when the list is empty or absent
//   {{#with expr}} ... {{#else}} ... {{/with}}   the body with the value as "." when it is truthy
//   {{> name}}                         another named template over the same values
//   {{! a comment }}
// An expression is a path ("Name", "Context.Sections", "." for the current value, ".Name" below it), a
// double-quoted text, or a function followed by its arguments ("eq View \"login\"", "denied T .Reason").
// A path's first name is looked up in the current value, then in the values around it out to the root.
// The functions "eq", "ne" and "not" are built in. Falsy are: absent, false, 0, "", an empty list.
//
// Values are written only as text content or inside quoted attribute values; the escaping ("&", "<",
// ">", '"' and "'") is right for both. Templates never place values in script, style, URL or
// unquoted-attribute positions.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/platform/base/result.h"

namespace norva::htmltmpl {

// A template that does not parse, or a rendering that meets a name the values lack.
inline constexpr ErrorKind kErrTemplate{"html template"};

class Value;
using List = std::vector<Value>;
using Members = std::vector<std::pair<std::string, Value>>;

// One value of the tree the templates read: absent, a boolean, an integer, a text, a list or an
// object with named members.
class Value {
 public:
  Value() = default;
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List list) : v_(std::make_shared<List>(std::move(list))) {}
  static Value Object(Members members = {});

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsObject() const { return std::holds_alternative<std::shared_ptr<Members>>(v_); }
  bool IsList() const { return std::holds_alternative<std::shared_ptr<List>>(v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* AsInt() const { return std::get_if<std::int64_t>(&v_); }
  // The list's items; none for any other value.
  std::span<const Value> Items() const;
  // The member of an object, or null when there is none (or this is no object).
  const Value* Member(std::string_view name) const;
  // Adds or replaces a member; this must be an object.
  Value& Set(std::string name, Value value);

  bool Truthy() const;
  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::string, std::shared_ptr<List>, std::shared_ptr<Members>> v_;
};

// A function the templates may call: its arguments in order; an error stops the rendering.
using Function = std::function<Result<Value>(std::span<const Value> args)>;

// HTML escaping of text for content and quoted attribute values.
std::string EscapeHTML(std::string_view text);

// The named templates of one or more sources, parsed once and rendered any number of times from
// any thread.
class Set {
 public:
  // Parses the sources (name of each for error messages, text) as one set with the extra functions.
  // A source that does not parse, a template defined twice or an include of an undefined template
  // fails.
  static Result<Set> Parse(std::span<const std::pair<std::string, std::string>> sources,
                           std::map<std::string, Function> functions = {});

  bool Has(std::string_view name) const;
  // The named template over the values.
  Result<std::string> Render(std::string_view name, const Value& data) const;

  struct Node;
  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace norva::htmltmpl
