// The JSON and text outputs. Both keep the attributes added with WithAttrs together with the group depth
// at which they were added, and lay a record out at Handle time: built-in time, level and msg first,
// then the added attributes, then the record's own, each under the groups open at its depth.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "backend/platform/logging/logging.h"
#include "common/platform/base/strings.h"

namespace norva::logging {

namespace handlers_internal {

// ---- record time -----------------------------------------------------------------------------------

// The machine's offset from UTC at the whole second, in seconds. The C library takes its process-wide
// time-zone lock on every conversion, and every request writes its record to two outputs; each
// thread keeps the offset of the last second it converted (an offset only changes on a whole second).
long LocalOffsetAt(std::chrono::sys_seconds secs) {
  struct Last {
    std::chrono::sys_seconds secs{std::chrono::seconds{-1}};
    long offset = 0;
    bool set = false;
  };
  thread_local Last last;
  if (last.set && last.secs == secs) return last.offset;
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm local{};
  localtime_r(&tt, &local);
  last = Last{secs, local.tm_gmtoff, true};
  return last.offset;
}

// The record's time in the local offset, as FormatRFC3339Local writes it.
std::string LocalTimeText(Time t, int digits) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const long offset = LocalOffsetAt(secs);
  const Time shifted = t + std::chrono::seconds(offset);
  std::string text = digits < 0 ? FormatRFC3339(shifted) : FormatRFC3339Fixed(shifted, digits);
  if (offset == 0) return text;
  text.pop_back();  // the 'Z' of UTC
  const long abs = offset < 0 ? -offset : offset;
  text += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
  return text;
}

// ---- text primitives -------------------------------------------------------------------------------

std::size_t NextRune(std::string_view s, std::size_t i, char32_t* out) { return DecodeRune(s, i, out); }

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space. Other separators,
// controls, format characters, private-use and unassigned code points are not.
bool IsPrintableRune(char32_t cp) {
  if (cp == U' ') return true;
  if (cp < 0x80) return cp > 0x20 && cp < 0x7F;
  constexpr std::uint32_t kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & kPrintable) != 0;
}

// A text value is written bare unless it is empty or holds a space, '=', '"', a control or
// non-printing character, or invalid UTF-8.
bool TextNeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {  // ASCII: printable but the space, '=' and '"'
      if (b <= 0x20 || b == 0x7F || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = NextRune(s, i, &cp);
    if (n == 0) return true;
    if (cp == U' ' || cp == U'=' || cp == U'"' || !IsPrintableRune(cp)) return true;
    i += n;
  }
  return false;
}

// Double quotes with backslash escapes: \" \\ \n \t ..., \xNN for other control bytes and invalid
// bytes, \uNNNN or \UNNNNNNNN for other non-printing characters.
void AppendQuotedText(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = NextRune(s, i, &cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\a': out += "\\a"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\v': out += "\\v"; break;
      default:
        if (IsPrintableRune(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    i += n;
  }
  out += '"';
}

void AppendTextString(std::string& out, std::string_view s) {
  if (TextNeedsQuoting(s)) {
    AppendQuotedText(out, s);
  } else {
    out.append(s);
  }
}

// A JSON string: '"', '\\' and control characters escaped, U+2028 and U+2029 escaped so the line is
// also valid JavaScript, invalid UTF-8 replaced by U+FFFD.
void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // A run of ASCII written as it stands: printable (and DEL) but '"' and '\\'.
    std::size_t run = i;
    while (run < s.size()) {
      const auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      if (i == s.size()) break;
    }
    char32_t cp;
    std::size_t n = NextRune(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (cp < 0x20) {
          out += "\\u00";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

std::string ShortestFloat(double d, std::chars_format format) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, format);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

// The decimal exponent of d (d finite and not zero), from its shortest scientific form.
int DecimalExponent(const std::string& scientific) {
  std::size_t e = scientific.find('e');
  int exp = 0;
  if (e != std::string::npos) {
    const char* begin = scientific.data() + e + 1;
    if (*begin == '+') ++begin;
    std::from_chars(begin, scientific.data() + scientific.size(), exp);
  }
  return exp;
}

// The shortest text that reads back as d: plain decimals for moderate magnitudes, an exponent
// otherwise (text: exponent below -4 or from 6 on, as in 1e+06; JSON: below 1e-6 or from 1e21 on).
std::string FormatFloat(double d, bool json) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string sci = ShortestFloat(d, std::chars_format::scientific);
  bool use_exponent;
  if (json) {
    double abs = std::fabs(d);
    use_exponent = abs < 1e-6 || abs >= 1e21;
  } else {
    int exp = DecimalExponent(sci);
    use_exponent = exp < -4 || exp >= 6;
  }
  if (!use_exponent) return ShortestFloat(d, std::chars_format::fixed);
  if (json) {
    // 1e-07 reads 1e-7 in JSON output.
    std::size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
  }
  return sci;
}

// ---- values ----------------------------------------------------------------------------------------

void AppendJSONValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "null"; break;
    case Value::Kind::kString: AppendJSONString(out, v.str()); break;
    case Value::Kind::kInt: out += fmt::format("{}", v.int_value()); break;
    case Value::Kind::kUint: out += fmt::format("{}", v.uint_value()); break;
    case Value::Kind::kDouble: {
      double d = v.double_value();
      // JSON has no NaN or infinities: write them as text so that the line stays valid JSON.
      if (std::isfinite(d)) {
        out += FormatFloat(d, true);
      } else {
        AppendJSONString(out, FormatFloat(d, true));
      }
      break;
    }
    case Value::Kind::kBool: out += v.bool_value() ? "true" : "false"; break;
    case Value::Kind::kError: AppendJSONString(out, v.error().message()); break;
    case Value::Kind::kTime: AppendJSONString(out, FormatRFC3339(v.time())); break;
  }
}

void AppendTextValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "<nil>"; break;
    case Value::Kind::kString: AppendTextString(out, v.str()); break;
    case Value::Kind::kInt: out += fmt::format("{}", v.int_value()); break;
    case Value::Kind::kUint: out += fmt::format("{}", v.uint_value()); break;
    case Value::Kind::kDouble: out += FormatFloat(v.double_value(), false); break;
    case Value::Kind::kBool: out += v.bool_value() ? "true" : "false"; break;
    case Value::Kind::kError: AppendTextString(out, v.error().message()); break;
    case Value::Kind::kTime: out += FormatRFC3339Fixed(v.time(), 3); break;
  }
}

bool IsBlank(const Value& v) {
  if (v.kind() == Value::Kind::kNull) return true;
  return v.kind() == Value::Kind::kString && TrimSpace(v.str()).empty();
}

// ---- the outputs -----------------------------------------------------------------------------------

enum class Format { kJSON, kText };

// An attribute added with WithAttrs, under the first `depth` groups.
struct ScopedAttr {
  std::size_t depth;
  Attr attr;
};

class FormatHandler final : public Handler {
 public:
  FormatHandler(Format format, std::shared_ptr<Writer> writer, Level level, bool drop_blank)
      : format_(format),
        writer_(std::move(writer)),
        mu_(std::make_shared<std::mutex>()),
        level_(level),
        drop_blank_(drop_blank) {}

  bool Enabled(const Context&, Level level) const override { return level >= level_; }

  Status Handle(const Context&, const Record& record) const override {
    std::string line = format_ == Format::kJSON ? RenderJSON(record) : RenderText(record);
    std::lock_guard lock(*mu_);
    return writer_->Write(line);
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    auto derived = std::make_shared<FormatHandler>(*this);
    for (Attr& attr : attrs) derived->added_.push_back({groups_.size(), std::move(attr)});
    return derived;
  }

  std::shared_ptr<Handler> WithGroup(std::string_view name) const override {
    auto derived = std::make_shared<FormatHandler>(*this);
    if (!name.empty()) derived->groups_.emplace_back(name);
    return derived;
  }

 private:
  bool Keep(const Value& v) const { return !(drop_blank_ && IsBlank(v)); }

  std::string RenderJSON(const Record& record) const {
    std::string out;
    out.reserve(384);
    out += "{\"time\":";
    AppendJSONString(out, LocalTimeText(record.time, -1));
    out += ",\"level\":";
    AppendJSONString(out, LevelName(record.level));
    out += ",\"msg\":";
    AppendJSONString(out, record.message);

    // Attributes at each depth; a group is opened only when something is written inside it.
    const std::size_t depth_count = groups_.size();
    std::vector<std::size_t> count_from(depth_count + 2, 0);  // attributes at depth >= d
    for (const ScopedAttr& a : added_) ++count_from[a.depth];
    count_from[depth_count] += record.attrs.size();
    for (std::size_t d = depth_count; d-- > 0;) count_from[d] += count_from[d + 1];

    std::size_t opened = 0;
    bool first_in_object = false;
    auto member = [&](const Attr& attr) {
      if (!first_in_object) out += ',';
      first_in_object = false;
      AppendJSONString(out, attr.key);
      out += ':';
      AppendJSONValue(out, attr.value);
    };
    std::size_t next_added = 0;
    for (std::size_t d = 0; d <= depth_count; ++d) {
      if (d > 0) {
        if (count_from[d] == 0) break;
        if (!first_in_object) out += ',';
        AppendJSONString(out, groups_[d - 1]);
        out += ":{";
        first_in_object = true;
        ++opened;
      }
      while (next_added < added_.size() && added_[next_added].depth == d) member(added_[next_added++].attr);
      if (d == depth_count) {
        for (const Attr& attr : record.attrs) member(attr);
      }
    }
    out.append(opened, '}');
    out += "}\n";
    return out;
  }

  std::string RenderText(const Record& record) const {
    std::string out;
    out.reserve(256);
    out += "time=";
    out += LocalTimeText(record.time, 3);
    out += " level=";
    out += LevelName(record.level);
    if (!(drop_blank_ && TrimSpace(record.message).empty())) {
      out += " msg=";
      AppendTextString(out, record.message);
    }
    std::string prefix;
    std::size_t prefix_depth = 0;
    auto pair = [&](std::size_t depth, const Attr& attr) {
      if (!Keep(attr.value)) return;
      while (prefix_depth < depth) {
        prefix += groups_[prefix_depth++];
        prefix += '.';
      }
      out += ' ';
      if (prefix.empty()) {
        AppendTextString(out, attr.key);
      } else {
        AppendTextString(out, prefix + attr.key);
      }
      out += '=';
      AppendTextValue(out, attr.value);
    };
    for (const ScopedAttr& a : added_) pair(a.depth, a.attr);
    for (const Attr& attr : record.attrs) pair(groups_.size(), attr);
    out += '\n';
    return out;
  }

  Format format_;
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<std::mutex> mu_;  // shared with derived outputs: one lock per writer
  Level level_;
  bool drop_blank_;
  std::vector<std::string> groups_;
  std::vector<ScopedAttr> added_;
};

}  // namespace handlers_internal

std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<Writer> writer, Level level) {
  return std::make_shared<handlers_internal::FormatHandler>(handlers_internal::Format::kJSON, std::move(writer),
                                                            level, false);
}

std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<Writer> writer, Level level, bool drop_blank_attrs) {
  return std::make_shared<handlers_internal::FormatHandler>(handlers_internal::Format::kText, std::move(writer),
                                                            level, drop_blank_attrs);
}

}  // namespace norva::logging
