/*
 * Reads a tool's command line straight into variables the caller owns. String and Bool record a
 * pointer to each target, Parse writes through these pointers, and Usage lists what was
 * registered. The targets must outlive parsing, and because they are written one by one, flags
 * ahead of an error keep their new values.
 */
#include "common/platform/dbtool/flags.h"

#include <algorithm>

namespace norva::dbtool {

namespace flags_impl {

// Escapes only quotes and backslashes: a"b comes out as "a\"b".
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace flags_impl

// Leaves the output untouched when the text is neither.
bool ParseBool(std::string_view text, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return *out = false, true;
  }
  return false;
}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  // Copies the target's present value, so Usage still shows the default after Parse has
  // overwritten the target.
  flags_.push_back({std::move(name), std::move(usage), target, nullptr, *target});
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  *target = false;
  flags_.push_back({std::move(name), std::move(usage), nullptr, target, ""});
}

// The pointer leads into the vector and is valid only until another flag is registered.
FlagSet::flag* FlagSet::Find(std::string_view name) {
  for (flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Parsed FlagSet::Parse(const std::vector<std::string>& args) {
  using flags_impl::Quoted;
  Parsed out;
  std::size_t i = 0;
  auto error = [&](std::string message) {
    out.outcome = Outcome::kError;
    out.message = std::move(message);
    return out;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" counts as an ordinary argument and ends the flags.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so "-dsn=a=b" gives the value "a=b", and "-dsn=" gives an empty
    // one.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    flag* f = Find(name);
    if (f == nullptr) {
      // Reached only when the tool has not defined a flag of that name itself.
      if (name == "h" || name == "help") {
        out.outcome = Outcome::kHelp;
        return out;
      }
      return error("flag provided but not defined: -" + name);
    }
    // A boolean does not take the next argument: in "-v false", "false" stops the parsing and
    // lands in the rest.
    if (f->boolean != nullptr) {
      if (!has_value) {
        *f->boolean = true;
      } else if (!ParseBool(value, f->boolean)) {
        return error("invalid boolean value " + Quoted(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return error("flag needs an argument: -" + name);
      // Taken as it stands, even if it begins with a dash.
      value = args[i++];
    }
    *f->text = value;
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return out;
}

std::string FlagSet::Usage() const {
  std::vector<const flag*> sorted;
  for (const flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const flag* a, const flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->text != nullptr) line += " string";
    // Only a one-letter boolean, such as "  -v" with its 4 characters, keeps its usage on the same
    // line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->usage;
    if (f->text != nullptr && !f->default_text.empty()) line += " (default " + flags_impl::Quoted(f->default_text) + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace norva::dbtool
