#pragma once
// How a module store's operation list (<area>/store/operations.inc) is written, and the two readings
// of it that every store needs. One list gives the store's interface (operations.h), the store's own
// declarations and the composite repository's slot for that store (pos/store/slots/); adding an
// operation is one list line and its implementation in the store.
//
// A list holds one line per operation, sorted by name, each with its comment above it:
//
//   NORVA_SLOT_OP(Result<staff::Role>, GetRole, (const Context& ctx, std::string_view role_id), (ctx, role_id))
//
// the result, the name, the parameters as declared and the same parameters as passed on, in order.
// The composite offers such an operation under its name and forwards it to the store unchanged.
// NORVA_STORE_ONLY_OP(...), of the same layout, names an operation of the store that the composite
// does not offer: only the composite's own work calls it on the store.
//
// Types are written with their module's namespace (staff::Role), since the list is read inside other
// namespaces too. A macro argument cannot hold a comma outside parentheses, so a result type holding
// one (a map) is written through an alias of its module.
//
// Whoever includes a list defines both macros just before; the list undefines them at its end, so
// the next reading starts clean (a unity build reads several lists in one translation unit).

#include <cstddef>
#include <string_view>

namespace norva::storeops {

// Whether a list line's arguments are its parameters' names, all of them and in their order (the
// texts as the macro arguments spell them, parentheses included). A forwarder passes the arguments
// on as written, so this is what keeps it from swapping or dropping one.
constexpr bool ArgumentsMatch(std::string_view params, std::string_view args) {
  auto is_name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  auto trim = [](std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
  };
  // The next comma-separated piece of a parenthesised list, nested brackets kept whole.
  auto next = [](std::string_view& rest) {
    int depth = 0;
    std::size_t i = 0;
    for (; i < rest.size(); ++i) {
      const char c = rest[i];
      if (c == '(' || c == '<' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == '>' || c == ']' || c == '}') --depth;
      if (c == ',' && depth == 0) break;
    }
    std::string_view piece = rest.substr(0, i);
    rest.remove_prefix(i == rest.size() ? i : i + 1);
    return piece;
  };
  params = trim(params);
  args = trim(args);
  if (params.size() < 2 || params.front() != '(' || params.back() != ')') return false;
  if (args.size() < 2 || args.front() != '(' || args.back() != ')') return false;
  params = params.substr(1, params.size() - 2);
  args = args.substr(1, args.size() - 2);
  while (!trim(params).empty() || !trim(args).empty()) {
    const std::string_view param = trim(next(params));
    const std::string_view arg = trim(next(args));
    std::size_t start = param.size();
    while (start > 0 && is_name_char(param[start - 1])) --start;
    const std::string_view name = param.substr(start);
    if (name.empty() || start == 0 || name != arg) return false;
  }
  return true;
}

}  // namespace norva::storeops

// In a class body: an operation of the list as a pure virtual function (the store's interface),
// with the check that the line's arguments are its parameters. Every reading of a list includes the
// interface first, so each line is checked there.
#define NORVA_DECLARE_PURE_OP(R, Name, Params, Args) \
  virtual R Name Params = 0;                        \
  static_assert(::norva::storeops::ArgumentsMatch(#Params, #Args), #Name ": arguments differ from the parameters");
// In a class body: an operation of the list as the store's override of it.
#define NORVA_DECLARE_OVERRIDE_OP(R, Name, Params, Args) R Name Params override;
// An operation that a reading leaves out.
#define NORVA_SKIP_OP(R, Name, Params, Args)
