/*
 * Turns one JSON value into a single fixed text and hashes it, so that two spellings of the same
 * data give the same digest. AppendValue drives the work: it finds the kind of a value from its
 * first significant byte, splits objects and arrays into raw pieces, calls itself on each piece
 * and hands strings and numbers to their own writers. Text gathers in one output string passed
 * down by reference, and the first error ends the walk. The hash is taken over the finished text,
 * so a change in any writer here changes digests.
 */
#include "backend/exchange/domain/delivery_canonical.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/platform/json/raw_json.h"

namespace norva::exchange {

namespace delivery_canonical {

constexpr char kHexDigits[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at text[at], or 0 when the byte there begins none.
std::size_t UTF8SequenceLength(std::string_view text, std::size_t at) {
  // Bytes are compared as unsigned; with a signed char, everything from 0x80 up would be negative
  // and fail the range tests. The caller must pass an index inside the text.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(at);
  std::size_t n = 0;
  // The allowed range of the second byte, narrowed below for some lead bytes. 0xE0 and 0xF0 raise
  // the low end to shut out overlong forms, and 0xF4 lowers the high end to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below: a sequence cut off by the end of the text counts as invalid
  // and is not read past the end.
  if (at + n > text.size()) return 0;
  if (byte(at + 1) < lo || byte(at + 1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return n;
}

// Writes one quoted string from decoded text. It cannot fail: bytes that are not UTF-8 are
// replaced, not refused. Without escape_markup only the markup characters and the two line
// separators change; quotes, backslashes and control characters are escaped either way.
void AppendString(std::string& out, std::string_view text, bool escape_markup = true) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          if (escape_markup) {
            out += "\\u00";
            out.push_back(kHexDigits[c >> 4]);
            out.push_back(kHexDigits[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHexDigits[c >> 4]);
            out.push_back(kHexDigits[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = UTF8SequenceLength(text, i);
    if (n == 0) {
      // Writes the six-character escape and moves on by one byte, so two bad bytes in a row give
      // two escapes. A genuine U+FFFD in the text is a valid sequence and is copied raw below.
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view seq = text.substr(i, n);
    if (!escape_markup) {
      out.append(seq);
    } else if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
    i += n;
  }
  out.push_back('"');
}

// The shortest decimal text that reads back as the double.
Status AppendNumber(std::string& out, std::string_view literal) {
  double value = 0;
  const auto parsed = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // The pointer test refuses a literal read only in part, the error code one such as 1e400 that a
  // double cannot hold.
  if (parsed.ec != std::errc() || parsed.ptr != literal.data() + literal.size() || !std::isfinite(value)) {
    return Fail(Errorf("json: number {} is out of range", literal));
  }
  // Zero is settled here because it lies below the plain range and would otherwise come out as
  // "0e+0". The sign of negative zero is kept.
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return Ok();
  }
  // Shortest digits and decimal exponent: d.ddde±x.
  char buf[48];
  // Called without a precision, to_chars gives the fewest digits that read back as the same
  // double. The longest such text, with sign, 17 digits and a three-digit exponent, is 24
  // characters, well within the buffer.
  const auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  std::string_view sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  const std::size_t e_at = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  // to_chars pads the exponent to two digits, as in "1e-07"; reading it as an integer drops the
  // padding, so the output is "1e-7".
  const int exponent = std::atoi(std::string(text.substr(e_at + 1)).c_str());
  const double magnitude = std::fabs(value);
  out += sign;
  const int n = static_cast<int>(digits.size());
  // Three layouts by where the point falls. For 100 the digits are "1" and the exponent 2, so two
  // zeros follow. For 12345.678 the exponent 4 puts five digits before the point. For 0.000001 the
  // exponent -6 puts five zeros after "0.".
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (exponent >= n - 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
    } else if (exponent >= 0) {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
      out += "0.";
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
  out += std::to_string(std::abs(exponent));
  return Ok();
}

Status AppendValue(std::string& out, std::string_view value, std::string_view omit_member) {
  const std::size_t first = value.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return Fail(Error::New("unexpected end of JSON input"));
  const char c = value[first];
  if (c == '{') {
    NORVA_TRY(std::vector<json::RawMember> members, json::RawObjectMembers(value));
    // Pointers are sorted instead of the members themselves, so the members vector must stay alive
    // and unchanged until the loop below ends.
    std::vector<const json::RawMember*> sorted;
    sorted.reserve(members.size());
    for (const json::RawMember& m : members) {
      if (!omit_member.empty() && m.Key == omit_member) continue;
      sorted.push_back(&m);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const json::RawMember* a, const json::RawMember* b) { return a->Key < b->Key; });
    out.push_back('{');
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0) {
        // Sorting has put equal keys side by side, so comparing each with the one before finds
        // every repeat among the members written.
        if (sorted[i]->Key == sorted[i - 1]->Key) {
          return Fail(Errorf("json: duplicate member {}", sorted[i]->Key));
        }
        out.push_back(',');
      }
      AppendString(out, sorted[i]->Key);
      out.push_back(':');
      // The empty name keeps the omission to the top level: a nested member with the same name is
      // still written.
      NORVA_TRY_VOID(AppendValue(out, sorted[i]->Value, {}));
    }
    out.push_back('}');
    return Ok();
  }
  if (c == '[') {
    NORVA_TRY(std::vector<std::string_view> elements, json::RawArrayElements(value));
    out.push_back('[');
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out.push_back(',');
      NORVA_TRY_VOID(AppendValue(out, elements[i], {}));
    }
    out.push_back(']');
    return Ok();
  }
  if (c == '"') {
    NORVA_TRY(std::string decoded, DecodeJSONString(value));
    AppendString(out, decoded);
    return Ok();
  }
  // A scalar: checked as one JSON value, then written.
  NORVA_TRY(std::string compact, json::CompactJSON(value));
  if (compact == "true" || compact == "false" || compact == "null") {
    out += compact;
    return Ok();
  }
  return AppendNumber(out, compact);
}

}  // namespace delivery_canonical

void AppendCanonicalString(std::string& out, std::string_view text, bool escape_markup) {
  delivery_canonical::AppendString(out, text, escape_markup);
}

Result<std::string> CanonicalDocumentText(std::string_view document, std::string_view omit_member) {
  std::string out;
  // Only a first guess at the size: escapes can make the output longer than the document, as "<"
  // grows from one byte to six.
  out.reserve(document.size());
  NORVA_TRY_VOID(delivery_canonical::AppendValue(out, document, omit_member));
  return out;
}

Result<std::string> CanonicalDocumentHash(std::string_view document, std::string_view omit_member) {
  NORVA_TRY(std::string text, CanonicalDocumentText(document, omit_member));
  return DeliverySHA256Hex(text);
}

// The scanner decodes member names: the string is read as the one name of an object.
Result<std::string> DecodeJSONString(std::string_view string_text) {
  const std::size_t first = string_text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || string_text[first] != '"') {
    return Fail(Error::New("json: value is not a string"));
  }
  std::string object;
  object.reserve(string_text.size() + 4);
  object.push_back('{');
  object.append(string_text);
  object.append(":0}");
  NORVA_TRY(std::vector<json::RawMember> members, json::RawObjectMembers(object));
  // Text such as "a":1,"b" starts with a quote and still forms a valid object once wrapped, but
  // one with two members; this count refuses it.
  if (members.size() != 1) return Fail(Error::New("json: value is not one string"));
  return std::move(members[0].Key);
}

std::string DeliverySHA256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so each byte always gives two characters and 0x0A becomes "0a". A SHA-256
    // digest of 32 bytes gives 64.
    hex.push_back(delivery_canonical::kHexDigits[digest[i] >> 4]);
    hex.push_back(delivery_canonical::kHexDigits[digest[i] & 0xF]);
  }
  return hex;
}

}  // namespace norva::exchange
