#pragma once
// What every SQLite store shares: where a statement runs, how times are stored and read back, how
// database errors become the shared error kinds, and how stored time texts compare as instants.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::sqlite {

// The runner for one statement: the transaction the context carries, else the database handle. The
// choice is made at each call.
sqldb::Runner& StatementRunner(const Context& ctx, sqldb::Runner& handle);

// The stored text of a time: UTC, RFC 3339, the fraction without trailing zeros and no point when it
// is zero (2024-05-01T09:30:00.12Z, 2024-05-01T09:30:00Z).
std::string DBTime(Time t);
// The stored text of an optional time; none stays none (NULL).
std::optional<std::string> DBTimePtr(const std::optional<Time>& t);

// A non-null stored time read back; text that does not parse reads as the zero time (Time{}).
Time ParseDBTime(std::string_view text);
// A nullable stored time read back: NULL gives none, text that does not parse a present zero time.
std::optional<Time> TimePtr(const std::optional<std::string>& text);

// The error a store operation returns for a database error:
// a one-row query that found no row (anywhere in the chain) gives kErrNotFound itself; a message
// containing "unique constraint" (any case) wraps kErrDuplicateResource, one containing "foreign key
// constraint", "check constraint" or "duplicate application_index" wraps kErrInvalidDomainOperation,
// both as "<kind>: <database message>" with only the kind in the chain; anything else is unchanged.
Error NormalizeErr(const Error& err);
Status NormalizeErr(Status status);
template <class T>
Result<T> NormalizeErr(Result<T> result) {
  if (result) return result;
  return Fail(NormalizeErr(result.error()));
}

// Runs one statement on the runner; a database error comes back normalised (NormalizeErr).
Status Exec(sqldb::Runner& runner, const Context& ctx, std::string_view sql, const sqldb::Args& args = {});
// The same, giving the number of rows the statement changed.
Result<std::int64_t> ExecChanged(sqldb::Runner& runner, const Context& ctx, std::string_view sql,
                                 const sqldb::Args& args = {});
// The same for a statement that must change a row: kErrNotFound when it changed none.
Status ExecChangingRow(sqldb::Runner& runner, const Context& ctx, std::string_view sql, const sqldb::Args& args = {});

// Runs one statement that must change a row: kErrNotFound when it changed none; a database error comes
// back normalised.
Status ExecTouching(sqldb::Runner& runner, const Context& ctx, std::string_view sql, const sqldb::Args& args);

// The one row of a query, read by scan(row, out); no row is kErrNotFound and a database error comes back
// normalised. The bound values must outlive the call, which steps the statement when it scans.
template <class T, class ScanFn>
Result<T> QueryOne(sqldb::Runner& runner, const Context& ctx, std::string_view sql, const sqldb::Args& args,
                   ScanFn&& scan) {
  T out{};
  sqldb::Row row = runner.QueryRowContext(ctx, sql, args);
  if (Status s = scan(row, out); !s) return Fail(NormalizeErr(s.error()));
  return out;
}

// A text bound as NULL when it is empty.
sqldb::Arg NullIfEmpty(const std::string& text);

// Every row of a list query, each read by scan(rows, item). The errors of the query, of the scan and
// of the iteration come back unchanged (list reads do not normalise them).
template <class T, class ScanFn>
Result<std::vector<T>> QueryAll(sqldb::Runner& runner, const Context& ctx, std::string_view sql,
                                const sqldb::Args& args, ScanFn&& scan) {
  NORVA_TRY(sqldb::Rows rows, runner.QueryContext(ctx, sql, args));
  std::vector<T> out;
  while (rows.Next()) {
    T item{};
    if (Status s = scan(rows, item); !s) {
      rows.Close();
      return Fail(s.error());
    }
    out.push_back(std::move(item));
  }
  Status done = rows.Err();
  rows.Close();
  if (!done) return Fail(done.error());
  return out;
}

// Stored time texts drop trailing zeros, so their text order is not their time order within a
// second (".5Z" sorts after ".50001Z"). InstantKey gives a fixed-width UTC text with nine fraction
// digits whose text order is the time order; text that does not parse is returned unchanged.
std::string InstantKey(std::string_view stored);
// InstantKey's direct path for the form the stores write, "YYYY-MM-DDTHH:MM:SS[.f]Z" (one to nine
// fraction digits, upper-case "T" and "Z") holding a valid calendar time of the years the parser
// takes (1678 to 2261; second 60 is left to the parser): the text with its fraction padded to nine
// digits, which is what parsing and writing it again gives, without either. False, with key
// untouched, for any other text.
inline constexpr std::size_t kInstantKeyBytes = 30;
bool StoredFormInstantKey(std::string_view stored, char (&key)[kInstantKeyBytes]);
// Compares two stored time texts as instants: negative, zero or positive.
int CompareStoredTimes(std::string_view a, std::string_view b);

// The SQL form of InstantKey, registered on every connection of the back-end's databases:
// norva_instant(text) gives the fixed-width text, NULL for NULL. Deterministic.
inline constexpr std::string_view kInstantFunction = "norva_instant";
Status RegisterStoreFunctions(sqldb::Conn& conn);

}  // namespace norva::sqlite
