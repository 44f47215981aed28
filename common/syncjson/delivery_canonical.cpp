/*
 * Rewrites one JSON value into its canonical text by recursive descent and hashes that text. Each
 * level looks at the first non-blank character, has the JSON scanner split an object or array into
 * raw parts, and calls itself on those parts with the same form, appending to one shared output
 * string. Strings are decoded and escaped afresh, so different spellings of the same string come
 * out alike; numbers go through a double or an exact integer, as the form asks. An error at any
 * depth ends the walk, and the entry point then returns the error instead of the partial text.
 */
#include "common/syncjson/delivery_canonical.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "common/platform/base/time.h"
#include "common/platform/json/raw_json.h"
#include "common/syncjson/value.h"

namespace norva::syncjson::delivery {

namespace delivery_canonical {

// The shortest decimal text that reads back as the double.
Status AppendNumber(std::string& out, std::string_view literal) {
  double value = 0;
  const auto parsed = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // The whole literal must be consumed, and the finite check is needed because from_chars also
  // reads "inf" and "nan".
  if (parsed.ec != std::errc() || parsed.ptr != literal.data() + literal.size() || !std::isfinite(value)) {
    return Fail(Errorf("json: number {} is out of range", literal));
  }
  // Zero is settled here: 0.0 and 0e5 both become "0", while a negative zero keeps its sign as
  // "-0".
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return Ok();
  }
  // Shortest digits and decimal exponent: d.ddde±x.
  char buf[48];
  const auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  std::string_view sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  // The point is dropped and the exponent kept apart: 12.5 arrives as "1.25e+01" and becomes
  // digits "125" with exponent 1, the power of ten of the first digit.
  const std::size_t e_at = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(text.substr(e_at + 1)).c_str());
  const double magnitude = std::fabs(value);
  out += sign;
  const int n = static_cast<int>(digits.size());
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    // All digits lie before the point, so zeros fill up to the exponent: 1500 has digits "15" and
    // exponent 3, hence two zeros.
    if (exponent >= n - 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
    } else if (exponent >= 0) {
      // The point falls inside the digits: "125" with exponent 1 gives "12.5".
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
      out += "0.";
      // 0.00125 has digits "125" and exponent -3, so two zeros follow the point.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return Ok();
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  // to_chars pads the exponent to two digits; writing it from the int drops the padding, so 1.5e-7
  // does not end in "e-07".
  out += std::to_string(std::abs(exponent));
  return Ok();
}

// A number literal of the JSON grammar as the integer it names, when it names one within 64 bits.
bool IntegerLiteral(std::string_view literal, std::int64_t& out) {
  if (literal.size() > 32 || literal.empty()) return false;
  std::size_t i = 0;
  const bool negative = literal[0] == '-';
  if (negative) ++i;
  std::string digits;
  std::int64_t exponent = 0;
  while (i < literal.size() && literal[i] >= '0' && literal[i] <= '9') digits.push_back(literal[i++]);
  if (i < literal.size() && literal[i] == '.') {
    ++i;
    while (i < literal.size() && literal[i] >= '0' && literal[i] <= '9') {
      digits.push_back(literal[i++]);
      // Each fraction digit joins the digits and lowers the exponent by one: 7.25 is held as "725"
      // with exponent -2.
      --exponent;
    }
  }
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    int sign = 1;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) sign = literal[i++] == '-' ? -1 : 1;
    std::int64_t e = 0;
    if (i == literal.size()) return false;
    while (i < literal.size() && literal[i] >= '0' && literal[i] <= '9') {
      e = e * 10 + (literal[i++] - '0');
      // Stopping here keeps e from overflowing, however many exponent digits follow.
      if (e > 1000) return false;
    }
    exponent += sign * e;
  }
  if (i != literal.size() || digits.empty()) return false;
  // Leading zeros say nothing; trailing ones carry the exponent up.
  const std::size_t first = digits.find_first_not_of('0');
  // Zero has to return before the exponent test below, or 0.0 would be refused for its negative
  // exponent.
  if (first == std::string::npos) {
    out = 0;
    return true;
  }
  digits = digits.substr(first);
  // 100.0 is held as "1000" with exponent -1; dropping one zero leaves "100" with exponent 0. 7.5
  // has no zero to drop, so its exponent stays negative and it is refused.
  while (exponent < 0 && !digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  // The largest 64-bit magnitude has 19 digits, so this also bounds the zeros appended next.
  if (exponent < 0 || static_cast<std::int64_t>(digits.size()) + exponent > 19) return false;
  digits.append(static_cast<std::size_t>(exponent), '0');
  unsigned long long magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return false;
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) + 1
               : static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > limit) return false;
  // The negation is done unsigned because the magnitude of the smallest int64 does not fit in a
  // positive int64.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

bool IsTimeMember(const DocumentForm& form, std::string_view key) {
  return std::find(form.time_members.begin(), form.time_members.end(), key) != form.time_members.end();
}

// The value written in the form; time_member when it is the value of a time member or an element of
// an array there.
Status AppendValue(std::string& out, std::string_view value, std::string_view omit_member, const DocumentForm& form,
                   bool time_member) {
  const std::size_t first = value.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return Fail(Error::New("unexpected end of JSON input"));
  const char c = value[first];
  if (c == '{') {
    NORVA_TRY(std::vector<json::RawMember> members, json::RawObjectMembers(value));
    std::vector<const json::RawMember*> sorted;
    sorted.reserve(members.size());
    for (const json::RawMember& m : members) {
      // Skipped before the duplicate check, so even a repeated omitted member is no error.
      if (!omit_member.empty() && m.Key == omit_member) continue;
      sorted.push_back(&m);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const json::RawMember* a, const json::RawMember* b) { return a->Key < b->Key; });
    out.push_back('{');
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0) {
        // Sorting has put equal keys side by side, so comparing neighbours finds every repeat.
        if (sorted[i]->Key == sorted[i - 1]->Key) {
          return Fail(Errorf("json: duplicate member {}", sorted[i]->Key));
        }
        out.push_back(',');
      }
      internal::WriteString(sorted[i]->Key, form.escape_markup, out);
      out.push_back(':');
      // The empty omit name confines the omission to the top level. The time flag is set anew from
      // each key, so an object inside a time member does not inherit it.
      NORVA_TRY_VOID(AppendValue(out, sorted[i]->Value, {}, form, IsTimeMember(form, sorted[i]->Key)));
    }
    out.push_back('}');
    return Ok();
  }
  if (c == '[') {
    NORVA_TRY(std::vector<std::string_view> elements, json::RawArrayElements(value));
    out.push_back('[');
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out.push_back(',');
      // Elements keep the array's time flag, through nested arrays too.
      NORVA_TRY_VOID(AppendValue(out, elements[i], {}, form, time_member));
    }
    out.push_back(']');
    return Ok();
  }
  if (c == '"') {
    NORVA_TRY(std::string decoded, DecodeJSONString(value));
    if (time_member) {
      auto t = ParseRFC3339(decoded);
      if (!t) return Fail(Errorf("json: time {} is not RFC 3339", decoded));
      // Times naming the same instant with different offsets end up as the same text.
      decoded = FormatRFC3339(*t);
    }
    internal::WriteString(decoded, form.escape_markup, out);
    return Ok();
  }
  // A scalar: checked as one JSON value, then written.
  NORVA_TRY(std::string compact, json::CompactJSON(value));
  if (compact == "true" || compact == "false" || compact == "null") {
    out += compact;
    return Ok();
  }
  if (!form.integers_only) return AppendNumber(out, compact);
  std::int64_t n = 0;
  // Works from the literal, not a double, so integers above 2^53 keep every digit.
  if (!IntegerLiteral(compact, n)) return Fail(Errorf("json: number {} is not an integer", compact));
  out += std::to_string(n);
  return Ok();
}

}  // namespace delivery_canonical

// Uses the same writer as the document walk, so a string appended here matches the one inside a
// canonical document given the same escape_markup.
void AppendCanonicalString(std::string& out, std::string_view text, bool escape_markup) {
  internal::WriteString(text, escape_markup, out);
}

Result<std::string> CanonicalDocumentText(std::string_view document, std::string_view omit_member,
                                          const DocumentForm& form) {
  std::string out;
  out.reserve(document.size());
  NORVA_TRY_VOID(delivery_canonical::AppendValue(out, document, omit_member, form, false));
  return out;
}

Result<std::string> CanonicalDocumentHash(std::string_view document, std::string_view omit_member,
                                          const DocumentForm& form) {
  // Leaving out omit_member lets a document carry its own hash: the result is the same before and
  // after that member is filled in.
  NORVA_TRY(std::string text, CanonicalDocumentText(document, omit_member, form));
  return DeliverySHA256Hex(text);
}

// The scanner decodes member names: the string is read as the one name of an object.
Result<std::string> DecodeJSONString(std::string_view string_text) {
  const std::size_t first = string_text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || string_text[first] != '"') {
    return Fail(Error::New("json: value is not a string"));
  }
  std::string object;
  // The four extra bytes are the opening brace and ":0}".
  object.reserve(string_text.size() + 4);
  object.push_back('{');
  object.append(string_text);
  object.append(":0}");
  NORVA_TRY(std::vector<json::RawMember> members, json::RawObjectMembers(object));
  // Text such as "a":1,"b" also starts with a quote and wraps into a valid object, but one with
  // two members.
  if (members.size() != 1) return Fail(Error::New("json: value is not one string"));
  return std::move(members[0].Key);
}

std::string DeliverySHA256Hex(std::string_view bytes) { return internal::SHA256Hex(bytes); }

}  // namespace norva::syncjson::delivery
