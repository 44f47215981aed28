/*
 * Fills in document number templates and derives the key of a numbering period. Render and
 * SingleSequence scan alike: find the next '{', let MatchAt classify it, then skip the whole
 * placeholder or just that brace. Render checks the template with ValidateTemplate only, so a
 * caller that needs exactly one counter must call SingleSequence itself. Render and PeriodBucket
 * both take the date from LocalDate, so a number and its period key agree for the same time and
 * zone.
 */
#include "common/numbering/numbering.h"

#include <chrono>
#include <optional>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>

#include "common/platform/base/strings.h"

namespace norva::numbering {

namespace numbering {

enum class Placeholder { kNone, kSeq, kYYYY, kYY, kMM, kRestaurant, kRID2, kType };

// With kNone the length stays 0, so a scanning caller must step forward by itself or loop forever.
// The digits are a view into the template and live no longer than its text.
struct Match {
  Placeholder kind = Placeholder::kNone;
  std::size_t length = 0;   // bytes of the whole placeholder, braces included
  std::string_view digits;  // the N of {SEQ:N}
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The placeholder starting at s[pos] (a '{'), as the pattern
// \{(SEQ:(\d{1,9})|YYYY|YY|MM|RESTAURANT|RID2|TYPE)\} would match it there.
Match MatchAt(std::string_view s, std::size_t pos) {
  std::string_view rest = s.substr(pos);
  if (rest.starts_with("{SEQ:")) {
    // Starts after the five bytes of "{SEQ:" and reads at most ten digits, enough to notice one
    // too many. For {SEQ:4}, i ends at 6, n is 1 and the length is 7.
    std::size_t i = 5;
    while (i < rest.size() && i - 5 < 10 && IsDigit(rest[i])) ++i;
    const std::size_t n = i - 5;
    if (n >= 1 && n <= 9 && i < rest.size() && rest[i] == '}') {
      return {Placeholder::kSeq, i + 1, rest.substr(5, n)};
    }
    return {};
  }
  static constexpr std::pair<std::string_view, Placeholder> kNamed[] = {
      {"{YYYY}", Placeholder::kYYYY}, {"{YY}", Placeholder::kYY},     {"{MM}", Placeholder::kMM},
      {"{RESTAURANT}", Placeholder::kRestaurant}, {"{RID2}", Placeholder::kRID2}, {"{TYPE}", Placeholder::kType},
  };
  // Each name includes its closing brace, so {YY} cannot match the start of {YYYY} and the table
  // order does not matter.
  for (const auto& [text, kind] : kNamed) {
    if (rest.starts_with(text)) return {kind, text.size(), {}};
  }
  return {};
}

// Has no overflow check: it relies on MatchAt passing at most nine digits, and 999999999 still
// fits an int. Leading zeros drop out, so "003" gives 3.
int Width(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

Error Invalid(std::string_view detail) { return Wrap(kErrInvalidNumberingTemplate, detail); }

Error TooWide() {
  return Invalid(fmt::format("{{SEQ:N}} counter width must be at most {}", kMaxSequenceWidth));
}

std::chrono::year_month_day LocalDate(Time at, const date::time_zone* zone) {
  namespace chr = std::chrono;
  // Floor rather than truncation, so times before 1970 round back to the earlier second and day
  // instead of forward.
  const auto secs = chr::floor<chr::seconds>(at);
  if (zone == nullptr) return chr::year_month_day{chr::floor<chr::days>(secs)};
  // Local wall time of the zone, read as a civil date.
  const auto local = zone->to_local(secs);
  return chr::year_month_day{chr::sys_days{chr::floor<chr::days>(local.time_since_epoch())}};
}

}  // namespace numbering

Status ValidateTemplate(std::string_view tmpl) {
  if (TrimSpace(tmpl).empty()) return Fail(numbering::Invalid("template is required"));
  // Only the opening text is looked for, so {SEQ:abc} passes here although MatchAt treats it as
  // ordinary text.
  if (tmpl.find("{SEQ:") == std::string_view::npos) {
    return Fail(numbering::Invalid("template must contain a {SEQ:N} counter placeholder"));
  }
  return Ok();
}

Status SingleSequence(std::string_view tmpl) {
  int counters = 0;
  bool too_wide = false;
  for (std::size_t pos = tmpl.find('{'); pos != std::string_view::npos; pos = tmpl.find('{', pos)) {
    const numbering::Match m = numbering::MatchAt(tmpl, pos);
    if (m.kind == numbering::Placeholder::kSeq) {
      ++counters;
      // Remembered rather than returned at once, because a wrong number of counters is reported
      // first: {SEQ:2}{SEQ:19} fails for having two.
      too_wide = too_wide || numbering::Width(m.digits) > kMaxSequenceWidth;
    }
    // Stepping a single byte past an unmatched brace lets the scan find the counter inside
    // {{SEQ:1}}.
    pos += m.kind == numbering::Placeholder::kNone ? 1 : m.length;
  }
  if (counters != 1) return Fail(numbering::Invalid("template must contain exactly one {SEQ:N} counter placeholder"));
  if (too_wide) return Fail(numbering::TooWide());
  return Ok();
}

std::string RestaurantSegment(std::string_view restaurant_id) {
  std::vector<std::string_view> parts = Split(TrimSpace(restaurant_id), '-');
  if (parts.size() < 2) return "";
  return std::string(parts[1]);
}

Result<Rendered> Render(std::string_view tmpl, std::int64_t sequence, Time at, const date::time_zone* zone,
                        std::string_view restaurant_id, std::string_view document_type) {
  NORVA_TRY_VOID(ValidateTemplate(tmpl));
  if (sequence <= 0) return Fail(numbering::Invalid("sequence must be positive"));
  const std::chrono::year_month_day ymd = numbering::LocalDate(at, zone);
  const int year = static_cast<int>(ymd.year());
  const unsigned month = static_cast<unsigned>(ymd.month());

  Rendered out;
  bool have_counter = false;
  std::optional<Error> failure;
  // End of the last placeholder handled. Text from here to the next one is copied unchanged,
  // unmatched braces included: in D-{YYYY}-{SEQ:4} that is "D-", then "-".
  std::size_t copied = 0;
  for (std::size_t pos = tmpl.find('{'); pos != std::string_view::npos; pos = tmpl.find('{', pos)) {
    const numbering::Match m = numbering::MatchAt(tmpl, pos);
    if (m.kind == numbering::Placeholder::kNone) {
      ++pos;
      continue;
    }
    out.Number.append(tmpl.substr(copied, pos - copied));
    switch (m.kind) {
      case numbering::Placeholder::kSeq: {
        const int width = numbering::Width(m.digits);
        if (width > kMaxSequenceWidth) {
          // Only the first failure is kept. The scan carries on, but the text built so far is
          // dropped when the error is returned after the loop.
          if (!failure) failure = numbering::TooWide();
          out.Number.append(tmpl.substr(pos, m.length));
          break;
        }
        // The width is a minimum: at width 4, 7 becomes 0007 while 123456 keeps all its digits.
        std::string counter = fmt::format("{:0{}d}", sequence, width);
        if (!have_counter) {
          out.Counter = counter;
          have_counter = true;
        }
        out.Number += counter;
        break;
      }
      case numbering::Placeholder::kYYYY: out.Number += fmt::format("{:04d}", year); break;
      // The remainder is negative for years before 0, so it is shifted into 0 to 99: year -1 gives
      // 99, 2026 gives 26.
      case numbering::Placeholder::kYY: out.Number += fmt::format("{:02d}", ((year % 100) + 100) % 100); break;
      case numbering::Placeholder::kMM: out.Number += fmt::format("{:02d}", month); break;
      case numbering::Placeholder::kRestaurant: out.Number.append(restaurant_id); break;
      case numbering::Placeholder::kRID2: out.Number += RestaurantSegment(restaurant_id); break;
      case numbering::Placeholder::kType:
        if (document_type == "D" || document_type == "P") {
          out.Number.append(document_type);
        } else {
          if (!failure) failure = numbering::Invalid("{TYPE} requires type D or P");
          out.Number.append(tmpl.substr(pos, m.length));
        }
        break;
      case numbering::Placeholder::kNone: break;
    }
    pos += m.length;
    copied = pos;
  }
  out.Number.append(tmpl.substr(copied));
  if (failure) return Fail(*failure);
  return out;
}

std::string PeriodBucket(std::string_view reset_policy, Time at, const date::time_zone* zone) {
  // The comparison is case-sensitive, and an unknown policy is not an error: "Yearly" gives the
  // empty key, just as "weekly" does.
  if (reset_policy != "yearly" && reset_policy != "monthly") return "";
  const std::chrono::year_month_day ymd = numbering::LocalDate(at, zone);
  const int year = static_cast<int>(ymd.year());
  if (reset_policy == "yearly") return fmt::format("{:04d}", year);
  return fmt::format("{:04d}-{:02d}", year, static_cast<unsigned>(ymd.month()));
}

}  // namespace norva::numbering
