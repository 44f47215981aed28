#include "common/platform/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::config {

namespace config {

using ConfigTable = std::map<std::string, std::string, std::less<>>;

std::string_view ConfigEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// "<op> <path>: <system message>"; a missing file carries kErrNotExist.
Error ConfigSystemError(std::string_view op, const std::string& path, int err) {
  std::string message = fmt::format("{} {}: {}", op, path, std::strerror(err));
  if (err == ENOENT) return Error::Wrapping(std::move(message), {}, &kErrNotExist);
  return Error::New(std::move(message));
}

Result<std::string> ConfigReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ConfigSystemError("open", path, errno));
  std::string data;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(ConfigSystemError("read", path, err));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Error ConfigNotAnObject(const json::Json& doc) {
  return Errorf("json: cannot unmarshal {} into value of type map", json::TypeName(doc));
}

// The shortest decimal digits that read back to the same double, laid out in positional notation:
// 1e21 is "1" and 21 zeros, 1.7976931348623157e308 is those 17 digits and 292 zeros. (Fixed-format
// to_chars would give the exact binary value's digits for large numbers, not the shortest ones.)
std::string ConfigNumberText(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));  // -d.ddde+XX
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  // The value is 0.<digits> times ten to the power point.
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

Result<ConfigTable> ConfigDecodeText(std::string_view text) {
  NORVA_TRY(json::Json doc, json::ParseWhole(text));
  ConfigTable values;
  if (doc.is_null()) return values;
  if (!doc.is_object()) return Fail(ConfigNotAnObject(doc));
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const json::Json& member = it.value();
    std::string text_value;
    switch (member.type()) {
      case json::Json::value_t::string: text_value = member.get_ref<const std::string&>(); break;
      case json::Json::value_t::boolean: text_value = member.get<bool>() ? "true" : "false"; break;
      case json::Json::value_t::number_integer:
      case json::Json::value_t::number_unsigned:
      case json::Json::value_t::number_float: text_value = ConfigNumberText(member.get<double>()); break;
      case json::Json::value_t::null: break;
      default: return Fail(Errorf("unsupported config value for {}", it.key()));
    }
    values.emplace(it.key(), std::move(text_value));
  }
  return values;
}

Result<ConfigTable> ConfigReadValues(const std::string& path) {
  NORVA_TRY(std::string text, ConfigReadFile(path));
  return ConfigDecodeText(text);
}

// Members read back from the file keep their JSON types, but every number becomes a double, the
// way a generic decoder sees it (1.0 is then written 1, integers beyond 2^53 lose precision).
json::Json ConfigNumbersAsDoubles(const json::Json& value) {
  if (value.is_number()) return json::Json(value.get<double>());
  if (value.is_object()) {
    json::Json out = json::Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = ConfigNumbersAsDoubles(it.value());
    return out;
  }
  if (value.is_array()) {
    json::Json out = json::Json::array();
    for (const json::Json& element : value) out.push_back(ConfigNumbersAsDoubles(element));
    return out;
  }
  return value;
}

// A double as JSON text: positional notation from 1e-6 up to 1e21, exponent form outside it
// (1e+21, 1e-7), always the shortest digits that read back to the same value.
Result<std::string> ConfigDoubleJson(double value) {
  if (std::isnan(value)) return Fail(Error::New("json: unsupported value: NaN"));
  if (std::isinf(value)) return Fail(Error::New(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  const double magnitude = std::fabs(value);
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) return ConfigNumberText(value);
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string text(buffer, result.ptr);
  // e-07 becomes e-7
  const std::size_t n = text.size();
  if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  return text;
}

void ConfigIndent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// JSON with two-space indentation, object members in ascending byte order of their keys (the
// order nlohmann::json keeps them in), '<', '>' and '&' escaped inside strings.
Status ConfigEncodeValue(const json::Json& value, int depth, std::string& out) {
  switch (value.type()) {
    case json::Json::value_t::null: out += "null"; return Ok();
    case json::Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return Ok();
    case json::Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return Ok();
    case json::Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return Ok();
    case json::Json::value_t::number_float: {
      NORVA_TRY(std::string text, ConfigDoubleJson(value.get<double>()));
      out += text;
      return Ok();
    }
    case json::Json::value_t::string: out += json::Dump(value, /*html_safe=*/true); return Ok();
    case json::Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return Ok();
      }
      out += '[';
      bool first = true;
      for (const json::Json& element : value) {
        if (!first) out += ',';
        first = false;
        ConfigIndent(out, depth + 1);
        NORVA_TRY_VOID(ConfigEncodeValue(element, depth + 1, out));
      }
      ConfigIndent(out, depth);
      out += ']';
      return Ok();
    }
    case json::Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return Ok();
      }
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        ConfigIndent(out, depth + 1);
        out += json::Dump(json::Json(it.key()), /*html_safe=*/true);
        out += ": ";
        NORVA_TRY_VOID(ConfigEncodeValue(it.value(), depth + 1, out));
      }
      ConfigIndent(out, depth);
      out += '}';
      return Ok();
    }
    default: return Fail(Errorf("json: unsupported type {}", json::TypeName(value)));
  }
}

json::Json ConfigValueJson(const Value& value) {
  return std::visit([](const auto& v) { return json::Json(v); }, value);
}

Status ConfigWriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ConfigSystemError("write", name, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Replaces the file at path with data so that a crash leaves either the old or the new text, never
// a part of it: write a private temporary file in the same folder, flush it to disk, rename it over
// the target, then flush the folder so the rename itself is durable. The temporary file is removed
// on every failure.
Status ConfigWriteAtomically(const std::string& path, std::string_view data) {
  const std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string temp = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> temp_buffer(temp.begin(), temp.end());
  temp_buffer.push_back('\0');

  const int fd = ::mkostemp(temp_buffer.data(), O_CLOEXEC);
  if (fd < 0) return Fail(ConfigSystemError("create temporary file for", path, errno));
  temp.assign(temp_buffer.data());

  auto fail = [&](Error err, bool close_fd) -> Status {
    if (close_fd) ::close(fd);
    ::unlink(temp.c_str());
    return Fail(std::move(err));
  };

  if (::fchmod(fd, 0600) != 0) return fail(ConfigSystemError("chmod", temp, errno), true);
  if (auto written = ConfigWriteAll(fd, data, temp); !written) return fail(written.error(), true);
  if (::fsync(fd) != 0) return fail(ConfigSystemError("sync", temp, errno), true);
  if (::close(fd) != 0) return fail(ConfigSystemError("close", temp, errno), false);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(ConfigSystemError("rename", temp, errno), false);

  // The new text is in place; flushing the folder only makes the rename survive a power cut, and
  // without it the old file stays whole, so a failure here is not reported.
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return Ok();
}

}  // namespace config

bool Source::Lookup(std::string_view key, std::string& out) const {
  if (auto it = values_.find(key); it != values_.end()) {
    out = it->second;
    return true;
  }
  std::string_view env = config::ConfigEnv(key);
  if (env.empty()) return false;
  out = std::string(env);
  return true;
}

std::string Source::Get(std::string_view key, std::string_view fallback) const {
  std::string value;
  if (Lookup(key, value)) return value;
  return std::string(fallback);
}

std::vector<std::string> Source::FileKeys() const {
  std::vector<std::string> keys;
  keys.reserve(values_.size());
  for (const auto& [key, value] : values_) keys.push_back(key);
  return keys;
}

bool Source::Bool(std::string_view key, bool fallback) const {
  std::string value;
  if (!Lookup(key, value)) return fallback;
  const std::string folded = ToLowerASCII(TrimSpace(value));
  if (folded == "1" || folded == "on" || folded == "yes" || folded == "true") return true;
  if (folded == "0" || folded == "no" || folded == "off" || folded == "false") return false;
  return fallback;
}

std::int64_t Source::Int(std::string_view key, std::int64_t fallback) const {
  std::string value;
  if (!Lookup(key, value)) return fallback;
  const auto parsed = ParseInt64(TrimSpace(value));
  if (!parsed || *parsed <= 0) return fallback;
  return *parsed;
}

Result<Source> Load(std::string_view path_key, std::string_view default_path) {
  const std::string from_env(TrimSpace(config::ConfigEnv(path_key)));
  const bool from_default = from_env.empty();
  const std::string path = from_default ? std::string(default_path) : from_env;
  if (TrimSpace(path).empty()) return Source{};
  auto values = config::ConfigReadValues(path);
  if (!values) {
    if (from_default && Is(values.error(), kErrNotExist)) return Source{};
    return Fail(Wrap(fmt::format("load config file {}", path), values.error()));
  }
  return Source(std::move(*values), path);
}

Result<Source> LoadFile(std::string_view path_in) {
  const std::string path(TrimSpace(path_in));
  if (path.empty()) return Fail(Error::New("load config file: path is required"));
  auto values = config::ConfigReadValues(path);
  if (!values) return Fail(Wrap(fmt::format("load config file {}", path), values.error()));
  return Source(std::move(*values), path);
}

Status SaveValues(std::string_view path_in, const Values& values) {
  const std::string path(TrimSpace(path_in));
  if (path.empty() || values.empty()) return Ok();

  json::Json doc = json::Json::object();
  auto text = config::ConfigReadFile(path);
  if (!text) {
    if (!Is(text.error(), kErrNotExist)) return Fail(Wrap(fmt::format("read config file {}", path), text.error()));
  } else {
    auto parsed = json::ParseWhole(*text);
    if (!parsed) return Fail(Wrap(fmt::format("parse config file {}", path), parsed.error()));
    // A file holding null reads as no settings, so it is saved over as an empty object.
    if (parsed->is_object()) {
      doc = config::ConfigNumbersAsDoubles(*parsed);
    } else if (!parsed->is_null()) {
      return Fail(Wrap(fmt::format("parse config file {}", path), config::ConfigNotAnObject(*parsed)));
    }
  }

  for (const auto& [key, value] : values) doc[key] = config::ConfigValueJson(value);

  std::string encoded;
  if (auto status = config::ConfigEncodeValue(doc, 0, encoded); !status) {
    return Fail(Wrap(fmt::format("encode config file {}", path), status.error()));
  }
  if (auto status = config::ConfigWriteAtomically(path, encoded); !status) {
    return Fail(Wrap(fmt::format("write config file {}", path), status.error()));
  }
  return Ok();
}

}  // namespace norva::config
