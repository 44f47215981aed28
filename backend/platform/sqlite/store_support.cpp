/*
 * Converts times and errors between the form the database holds and the one the stores use, and
 * runs single statements with their errors normalised. The Exec variants all go through
 * NormalizeErr and differ in what they make of the changed-row count. Instant keys have two routes
 * that must agree byte for byte: StoredFormInstantKey checks and pads the usual text directly, and
 * ParsedInstantKey parses and formats the rest. InstantKey and the SQL function both try the first
 * and fall back to the second, so keys made in C++ and in SQL can be compared.
 */
#include "backend/platform/sqlite/store_support.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/tx/tx.h"
#include "common/platform/base/strings.h"

namespace norva::sqlite {

sqldb::Runner& StatementRunner(const Context& ctx, sqldb::Runner& handle) { return tx::RunnerOr(ctx, handle); }

std::string DBTime(Time t) { return FormatRFC3339(t); }

std::optional<std::string> DBTimePtr(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return DBTime(*t);
}

Time ParseDBTime(std::string_view text) {
  auto parsed = ParseRFC3339(text);
  return parsed ? *parsed : Time{};
}

std::optional<Time> TimePtr(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return ParseDBTime(*text);
}

Error NormalizeErr(const Error& err) {
  if (Is(err, sqldb::kErrNoRows)) return Error(domainerror::kErrNotFound);
  const std::string folded = ToLowerASCII(err.message());
  // The message is folded to lower case, so the patterns must be lower case too. The unique test
  // comes first: a message that names both a unique and a check constraint counts as a duplicate.
  if (folded.find("unique constraint") != std::string::npos) {
    return Wrap(domainerror::kErrDuplicateResource, err.message());
  }
  if (folded.find("foreign key constraint") != std::string::npos ||
      folded.find("check constraint") != std::string::npos ||
      folded.find("duplicate application_index") != std::string::npos) {
    return Wrap(domainerror::kErrInvalidDomainOperation, err.message());
  }
  return err;
}

Status NormalizeErr(Status status) {
  if (status) return status;
  return Fail(NormalizeErr(status.error()));
}

Status Exec(sqldb::Runner& runner, const Context& ctx, std::string_view sql, const sqldb::Args& args) {
  NORVA_TRY_VOID(NormalizeErr(runner.ExecContext(ctx, sql, args)));
  return Ok();
}

Result<std::int64_t> ExecChanged(sqldb::Runner& runner, const Context& ctx, std::string_view sql,
                                 const sqldb::Args& args) {
  NORVA_TRY(sqldb::ExecResult done, NormalizeErr(runner.ExecContext(ctx, sql, args)));
  return done.rows_affected;
}

Status ExecChangingRow(sqldb::Runner& runner, const Context& ctx, std::string_view sql, const sqldb::Args& args) {
  NORVA_TRY(std::int64_t changed, ExecChanged(runner, ctx, sql, args));
  if (changed == 0) return Fail(domainerror::kErrNotFound);
  return Ok();
}

Status ExecTouching(sqldb::Runner& runner, const Context& ctx, std::string_view sql, const sqldb::Args& args) {
  auto r = runner.ExecContext(ctx, sql, args);
  if (!r) return Fail(NormalizeErr(r.error()));
  if (r->rows_affected == 0) return Fail(domainerror::kErrNotFound);
  return Ok();
}

sqldb::Arg NullIfEmpty(const std::string& text) { return text.empty() ? sqldb::Arg() : sqldb::Arg(text); }

namespace store_support {

// The general key: the text parsed and written again with nine fraction digits.
std::string ParsedInstantKey(std::string_view stored) {
  // An offset is resolved here: 12:30:00.5+03:00 becomes 09:30:00.500000000Z on the same day.
  auto parsed = ParseRFC3339(stored);
  if (!parsed) return std::string(stored);
  return FormatRFC3339Fixed(*parsed, 9);
}

// Does not check bounds, so the caller must have tested the length. At most nine digits are asked
// for, and 999999999 still fits an int; out is set only on success.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace store_support

bool StoredFormInstantKey(std::string_view s, char (&out)[kInstantKeyBytes]) {
  // Must come first: the length makes the fixed positions read below valid.
  if (s.size() < 20 || s.size() > kInstantKeyBytes || s.back() != 'Z') return false;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
  using store_support::Digits;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(s, 0, 4, year) || !Digits(s, 5, 2, month) || !Digits(s, 8, 2, day) || !Digits(s, 11, 2, hour) ||
      !Digits(s, 14, 2, minute) || !Digits(s, 17, 2, second)) {
    return false;
  }
  // Nothing or a point and one to nine digits between the seconds and the "Z".
  const std::size_t fraction = s.size() == 20 ? 0 : s.size() - 21;
  int ignored = 0;
  // A size of 21 leaves no digit between the point and the "Z" and is refused; 22, as with ".5Z",
  // gives a fraction of 1.
  if (s.size() > 20 && (s[19] != '.' || fraction == 0 || !Digits(s, 20, fraction, ignored))) return false;
  if (year < 1678 || year > 2261 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  // Writing starts only after the last check, which is how a refusal leaves the key untouched. For
  // ".5Z" the digit lands at index 20, zeros fill 21 to 28 and "Z" takes 29.
  std::memcpy(out, s.data(), 19);
  out[19] = '.';
  if (fraction > 0) std::memcpy(out + 20, s.data() + 20, fraction);
  std::memset(out + 20 + fraction, '0', 9 - fraction);
  out[kInstantKeyBytes - 1] = 'Z';
  return true;
}

std::string InstantKey(std::string_view stored) {
  char key[kInstantKeyBytes];
  if (StoredFormInstantKey(stored, key)) return std::string(key, kInstantKeyBytes);
  return store_support::ParsedInstantKey(stored);
}

int CompareStoredTimes(std::string_view a, std::string_view b) { return InstantKey(a).compare(InstantKey(b)); }

namespace store_support {

void InstantFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  // The text is fetched before its size, because fetching it may convert the value and the size
  // must be that of the converted text.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int size = sqlite3_value_bytes(argv[0]);
  if (text == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  const std::string_view stored(text, static_cast<std::size_t>(size));
  // The stored form is keyed on the stack (SQLite copies the result); any other text the general way.
  char fixed[kInstantKeyBytes];
  if (StoredFormInstantKey(stored, fixed)) {
    sqlite3_result_text(context, fixed, kInstantKeyBytes, SQLITE_TRANSIENT);
    return;
  }
  const std::string key = ParsedInstantKey(stored);
  sqlite3_result_text(context, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

}  // namespace store_support

Status RegisterStoreFunctions(sqldb::Conn& conn) {
  sqldb::Connection* driver = conn.Driver();
  if (driver == nullptr) return Fail(sqldb::kErrConnDone);
  const std::string name(kInstantFunction);
  // SQLite keeps functions per connection, so this has to run on each one. The deterministic flag
  // lets SQLite use the function in indexes, which requires the same text to give the same key
  // every time.
  int rc =
      sqlite3_create_function_v2(driver->raw(), name.c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                 nullptr, store_support::InstantFunction, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    return Fail(Errorf("register sql function {}: {}", name, sqlite3_errstr(rc)));
  }
  return Ok();
}

}  // namespace norva::sqlite
