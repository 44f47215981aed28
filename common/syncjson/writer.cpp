/*
 * Turns a decoded Value tree into canonical text and hashes bytes. WriteCanonical walks the tree
 * recursively and appends to one output string, passing number literals through CanonicalNumber
 * and string values through CanonicalTime and then WriteString. In that walk a number is the one
 * thing that can fail, and the output may by then hold part of the text, so a caller must discard
 * it on error. Object members are written in the order they are stored, which relies on the reader
 * having sorted them. The functions keep no state between calls.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/platform/base/strings.h"
#include "common/syncjson/value.h"

namespace norva::syncjson::internal {

namespace writer {

// Work per number is bounded: a power of ten beyond this magnitude is refused, not expanded.
constexpr std::int64_t kMaxDecimalExponent = 1'000'000;

// Unlike std::isdigit, this does not depend on the locale and is defined for a negative char.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits and sets *out only on success. The callers ask for at most four, so the
// int cannot overflow.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Expects nanos between 0 and 999,999,999, counted forward from secs.
std::string FormatUTC(std::chrono::sys_seconds secs, std::int64_t nanos) {
  using namespace std::chrono;
  // Rounding down matters before 1970: one second before the epoch belongs to the previous day at
  // 23:59:59, where truncation would give day 0 and a negative time of day.
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  const int y = static_cast<int>(ymd.year());
  // An offset can push year 0000 below zero: 0000-01-01T00:00:00+01:00 falls in year -1, written
  // -0001. The sign is written apart because the width of 4 would otherwise include it.
  std::string year = y < 0 ? fmt::format("-{:04d}", -y) : fmt::format("{:04d}", y);
  std::string text = fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, static_cast<unsigned>(ymd.month()),
                                 static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                 hms.seconds().count());
  // Padding to nine digits keeps leading zeros, so 50,000,000 becomes 050000000 and then 05. A
  // non-zero value ensures that the trimming loop stops at a digit.
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    text += '.';
    text += frac;
  }
  text += 'Z';
  return text;
}

}  // namespace writer

// Bytes that need no escape are copied in runs: everything before `run` has been written, and each
// escape first flushes the run in front of it.
void WriteString(std::string_view s, bool escape_markup, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // the first byte not yet written
  auto flush = [&](std::size_t i) { out.append(s.substr(run, i - run)); };
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      char32_t cp = 0;
      const std::size_t n = DecodeRune(s, i, &cp);
      if (n == 0) {
        flush(i);
        out += "\\ufffd";
        // Moves on by a single byte, so a valid character right behind a broken one is still
        // recognised.
        run = ++i;
      } else if (escape_markup && (cp == 0x2028 || cp == 0x2029)) {
        flush(i);
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += n;
        run = i;
      } else {
        i += n;
      }
      continue;
    }
    const bool markup = b == '<' || b == '>' || b == '&';
    if (b >= 0x20 && b != '"' && b != '\\' && !(markup && escape_markup)) {
      ++i;
      continue;
    }
    flush(i);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    run = ++i;
  }
  // Writes the tail after the last escape, or the whole text when there was none.
  flush(s.size());
  out += '"';
}

// Works on the digits as text, so no precision is lost. For 2.50e-3 the digits are 250 and the
// scale is -3 - 2 = -5; dropping the trailing zero gives 25 and -4, and two zeros fill the four
// places: 0.0025.
Result<std::string> CanonicalNumber(std::string_view literal) {
  auto invalid = [&] { return Fail(Errorf("invalid JSON number {}", Quote(literal))); };
  std::size_t pos = 0;
  const bool negative = !literal.empty() && literal[0] == '-';
  if (negative) ++pos;
  std::string digits;
  std::size_t int_start = pos;
  while (pos < literal.size() && writer::IsDigit(literal[pos])) ++pos;
  if (pos == int_start) return invalid();
  digits.append(literal.substr(int_start, pos - int_start));
  std::int64_t fraction_digits = 0;
  if (pos < literal.size() && literal[pos] == '.') {
    std::size_t frac_start = ++pos;
    while (pos < literal.size() && writer::IsDigit(literal[pos])) ++pos;
    if (pos == frac_start) return invalid();
    digits.append(literal.substr(frac_start, pos - frac_start));
    fraction_digits = static_cast<std::int64_t>(pos - frac_start);
  }
  std::int64_t exponent = 0;
  if (pos < literal.size() && (literal[pos] == 'e' || literal[pos] == 'E')) {
    auto parsed = ParseInt64(literal.substr(pos + 1));
    if (!parsed) return invalid();
    exponent = *parsed;
    pos = literal.size();
  }
  if (pos != literal.size()) return invalid();

  // The value is digits * 10^scale.
  std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return std::string("0");  // any zero, whatever its exponent or sign
  digits.erase(0, lead);
  // The wider type keeps the subtraction from overflowing when the exponent lies near the lowest
  // 64-bit value.
  const __int128 wide_scale = static_cast<__int128>(exponent) - fraction_digits;
  if (wide_scale > writer::kMaxDecimalExponent || wide_scale < -writer::kMaxDecimalExponent) return invalid();
  auto scale = static_cast<std::int64_t>(wide_scale);

  std::string out = negative ? "-" : "";
  if (scale >= 0) {
    out += digits;
    out.append(static_cast<std::size_t>(scale), '0');
    return out;
  }
  // Trailing zeros of a fraction carry no value; the places left are the ones the exact value needs.
  while (scale < 0 && digits.back() == '0') {
    digits.pop_back();
    ++scale;
  }
  const auto places = static_cast<std::size_t>(-scale);
  if (places == 0) {
    out += digits;
  } else if (digits.size() > places) {
    // With 12345 and two places, the first three digits go before the point: 123.45.
    out.append(digits, 0, digits.size() - places);
    out += '.';
    out.append(digits, digits.size() - places);
  } else {
    out += "0.";
    out.append(places - digits.size(), '0');
    out += digits;
  }
  return out;
}

// Returns false without touching *out when the text departs from the strict form; WriteCanonical
// then writes the string as it stands.
bool CanonicalTime(std::string_view s, std::string* out) {
  using namespace std::chrono;
  int yy, mo, dd, hh, mi, ss;
  // The length is tested first because fixed positions are indexed below: 19 characters of date
  // and time and at least one for the zone.
  if (s.size() < 20 || !writer::Digits(s, 0, 4, &yy) || s[4] != '-' || !writer::Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !writer::Digits(s, 8, 2, &dd) || s[10] != 'T' || !writer::Digits(s, 11, 2, &hh) ||
      s[13] != ':' || !writer::Digits(s, 14, 2, &mi) || s[16] != ':' || !writer::Digits(s, 17, 2, &ss)) {
    return false;
  }
  if (hh > 23 || mi > 59 || ss > 59) return false;
  const year_month_day ymd{year{yy}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(dd)}};
  // Without this check the conversion to sys_days would turn February 30 into a day in March.
  if (!ymd.ok()) return false;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && writer::IsDigit(s[pos])) ++pos;
    const std::size_t n = pos - start;
    if (n == 0 || n > 9) return false;
    for (std::size_t i = start; i < pos; ++i) nanos = nanos * 10 + (s[i] - '0');
    // Scales the fraction to nanoseconds: .5 is read as 5 and multiplied by ten eight times.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  long offset = 0;
  if (pos + 1 == s.size() && s[pos] == 'Z') {
    // UTC already
  } else {
    int oh, om;
    // The exact length comes first: it keeps the indexes that follow in range and refuses text
    // behind the offset, or a missing zone.
    if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !writer::Digits(s, pos + 1, 2, &oh) ||
        s[pos + 3] != ':' || !writer::Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return false;
    }
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
  }
  const sys_seconds secs = sys_days{ymd} + hours(hh) + minutes(mi) + seconds(ss) - seconds(offset);
  *out = writer::FormatUTC(secs, nanos);
  return true;
}

Status WriteCanonical(const Value& value, bool sort_arrays, std::string& out) {
  switch (value.kind) {
    case Value::Kind::kNull: out += "null"; return Ok();
    case Value::Kind::kFalse: out += "false"; return Ok();
    case Value::Kind::kTrue: out += "true"; return Ok();
    case Value::Kind::kNumber: {
      NORVA_TRY(std::string number, CanonicalNumber(value.text));
      out += number;
      return Ok();
    }
    case Value::Kind::kString: {
      std::string time;
      // `time` is declared outside the call because the view may point into it.
      WriteString(CanonicalTime(value.text, &time) ? std::string_view(time) : std::string_view(value.text),
                  /*escape_markup=*/true, out);
      return Ok();
    }
    case Value::Kind::kArray: {
      out += '[';
      if (!sort_arrays) {
        for (std::size_t i = 0; i < value.items.size(); ++i) {
          if (i > 0) out += ',';
          NORVA_TRY_VOID(WriteCanonical(value.items[i], false, out));
        }
      } else {
        // Each element is written to its own string first, with its inner arrays already sorted,
        // so equal content gives equal text before the comparison. The order is by bytes, not by
        // value: 9 and 10 come out as [10,9]. Duplicates are kept.
        std::vector<std::string> texts(value.items.size());
        for (std::size_t i = 0; i < value.items.size(); ++i) {
          NORVA_TRY_VOID(WriteCanonical(value.items[i], true, texts[i]));
        }
        std::sort(texts.begin(), texts.end());
        for (std::size_t i = 0; i < texts.size(); ++i) {
          if (i > 0) out += ',';
          out += texts[i];
        }
      }
      out += ']';
      return Ok();
    }
    case Value::Kind::kObject: {
      out += '{';
      for (std::size_t i = 0; i < value.members.size(); ++i) {
        if (i > 0) out += ',';
        // Keys skip CanonicalTime; rewriting them could break their order or make two of them
        // equal.
        WriteString(value.members[i].first, /*escape_markup=*/true, out);
        out += ':';
        NORVA_TRY_VOID(WriteCanonical(value.members[i].second, sort_arrays, out));
      }
      out += '}';
      return Ok();
    }
  }
  return Ok();
}

// Two hex characters per digest byte, high half first: 32 bytes give 64 characters.
std::string SHA256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace norva::syncjson::internal
