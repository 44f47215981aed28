#pragma once
// The command line of the maintenance tools: text and boolean flags with one or two leading dashes, a
// value after "=" or (for a text flag) as the next argument, parsing that stops at the first argument
// that is not a flag, "-h"/"-help" for the listing, and a message with the listing for everything else.

#include <string>
#include <string_view>
#include <vector>

namespace norva::dbtool {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // A text flag whose default is the target's value when it is defined.
  void String(std::string name, std::string* target, std::string usage);
  // A boolean flag, false unless given.
  void Bool(std::string name, bool* target, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  struct Parsed {
    Outcome outcome = Outcome::kOk;
    std::string message;               // kError: the parser's message
    std::vector<std::string> rest;     // the arguments from the first non-flag on
  };
  Parsed Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  struct flag {
    std::string name;
    std::string usage;
    std::string* text = nullptr;
    bool* boolean = nullptr;
    std::string default_text;
  };
  flag* Find(std::string_view name);

  std::string program_;
  std::vector<flag> flags_;
};

// The truth values a boolean flag accepts after "=": 1, t, T, TRUE, true, True and their false
// counterparts 0, f, F, FALSE, false, False.
bool ParseBool(std::string_view text, bool* out);

}  // namespace norva::dbtool
