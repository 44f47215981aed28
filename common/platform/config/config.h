#pragma once
// The configuration source: one flat JSON file of settings, looked up key by key, falling back to
// the process environment and then to the caller's default.
//
//   NORVA_TRY(config::Source cfg, config::Load("POS_CONFIG_PATH", "config/Norva.Edge.Backend.json"));
//   std::string addr = cfg.Get("POS_HTTP_ADDR", ":8080");
//
// A key present in the file wins even when its value is empty or null; otherwise a non-empty
// environment variable of the same name (read at each look-up); otherwise the fallback.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/platform/base/result.h"

namespace norva::config {

// The kind of a read failure caused by a missing file.
inline constexpr ErrorKind kErrNotExist{"file does not exist"};

// Settings read from one file. A value: copied freely, never changed after it is made, safe to read
// from any number of threads.
class Source {
 public:
  Source() = default;

  // The file's value when the key is present (even empty), else the environment variable's value
  // when non-empty (not trimmed), else the fallback.
  std::string Get(std::string_view key, std::string_view fallback) const;
  // "1", "on", "yes", "true" / "0", "no", "off", "false" after trimming, in any letter case; any
  // other found text, and nothing found, gives the fallback.
  bool Bool(std::string_view key, bool fallback) const;
  // A trimmed decimal integer greater than zero; anything else gives the fallback.
  std::int64_t Int(std::string_view key, std::int64_t fallback) const;
  // The path of the file the values came from; empty when no file was read.
  const std::string& Path() const { return path_; }
  // The keys present in the file, in sorted order (none without a file).
  std::vector<std::string> FileKeys() const;

 private:
  using Table = std::map<std::string, std::string, std::less<>>;
  Source(Table values, std::string path) : values_(std::move(values)), path_(std::move(path)) {}
  friend Result<Source> Load(std::string_view path_key, std::string_view default_path);
  friend Result<Source> LoadFile(std::string_view path);

  // The file's value when present (found even when empty), else the non-empty environment value.
  bool Lookup(std::string_view key, std::string& out) const;

  Table values_;
  std::string path_;
};

// Reads the file named by the environment variable path_key (trimmed), or default_path when that
// variable is blank. A missing file at the default path gives an empty Source; a missing file named
// by the variable, an unreadable file, bad JSON or an object/array member is an error.
Result<Source> Load(std::string_view path_key, std::string_view default_path);
// Reads the file at path (trimmed); a blank path is an error.
Result<Source> LoadFile(std::string_view path);

// One setting to save. A string literal becomes text, an integer literal an int64.
using Value = std::variant<std::string, bool, std::int64_t, double>;
using Values = std::map<std::string, Value, std::less<>>;

// Merges values into the JSON object in the file (other members keep their decoded values) and
// writes it back with sorted keys and two-space indentation. The file is replaced atomically (a
// temporary file in the same folder, flushed to disk, renamed over the target) with mode 0600; the
// folder is not created. A blank path or no values does nothing. Loaded Sources are not touched.
Status SaveValues(std::string_view path, const Values& values);

}  // namespace norva::config
