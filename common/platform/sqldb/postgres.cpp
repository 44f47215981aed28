// The PostgreSQL driver behind the same handle, connection and row types as SQLite: libpq sessions,
// '$n' parameters sent as text (binary for blobs), results read in text format, and a statement in
// flight cancelled on the server when its context ends.

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include <libpq-fe.h>

#include "common/platform/base/strings.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::sqldb {

namespace sqldb {
extern std::atomic<std::uint64_t> g_connection_ids;  // sqldb.cpp
}  // namespace sqldb

namespace postgres {

// Type identifiers of the built-in types the reads tell apart (pg_type.oid, fixed by PostgreSQL).
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;

// The server's answer to a cancelled statement.
constexpr std::string_view kQueryCanceled = "57014";

// How often a statement in flight looks at its context.
constexpr std::chrono::milliseconds kCancelCheckEvery{20};

void IgnoreNotice(void*, const char*) {}

std::string TrimMessage(const char* text) {
  return text == nullptr ? std::string() : std::string(TrimSpace(text));
}

Error SessionError(PGconn* pg) {
  std::string text = TrimMessage(PQerrorMessage(pg));
  if (text.empty()) text = "postgres: connection failed";
  return Error::New(std::move(text)).WithPayload(PostgresErrorInfo{});
}

Error ResultError(const PGresult* result) {
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  std::string text = TrimMessage(primary != nullptr ? primary : PQresultErrorMessage(result));
  if (text.empty()) text = "postgres: statement failed";
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return Error::New(std::move(text)).WithPayload(PostgresErrorInfo{state != nullptr ? state : ""});
}

bool IsCanceled(const Error& err) {
  const auto* info = As<PostgresErrorInfo>(err);
  return info != nullptr && info->sqlstate == kQueryCanceled;
}

Error ContextError(const Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  return Error(kErrCanceled);
}

Error ConvertError(const RowReader& r, int col, std::string_view from, std::string_view to) {
  return Errorf("sql: Scan error on column index {}, name {}: converting {} to {} is unsupported", col,
                Quote(r.ColumnName(col)), from, to);
}

bool IsInteger(Oid type) { return type == kInt8Oid || type == kInt4Oid || type == kInt2Oid || type == kOidOid; }

std::string_view TypeName(const PGresult* result, int row, int col) {
  if (PQgetisnull(result, row, col) != 0) return "NULL";
  switch (PQftype(result, col)) {
    case kBoolOid: return "boolean";
    case kByteaOid: return "bytea";
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: return "integer";
    case kFloat4Oid:
    case kFloat8Oid:
    case kNumericOid: return "numeric";
    default: return "text";
  }
}

// The parameters of one statement in libpq's form; the texts live as long as this.
struct Params {
  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;

  explicit Params(const Args& args) : texts(args.size()), values(args.size()), lengths(args.size()), formats(args.size()) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
              values[i] = nullptr;
              return;
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
              texts[i] = std::to_string(v);
            } else if constexpr (std::is_same_v<V, double>) {
              texts[i] = fmt::format("{}", v);
            } else if constexpr (std::is_same_v<V, std::string>) {
              texts[i] = v;
            } else {
              texts[i].assign(reinterpret_cast<const char*>(v.data()), v.size());
              formats[i] = 1;  // bytes as they are
            }
            values[i] = texts[i].data();
            lengths[i] = static_cast<int>(texts[i].size());
          },
          args[i].value());
    }
  }
};

bool IdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The tag of a dollar quote opening at `at` ("$$" or "$name$"), or nothing when the '$' opens none (a
// parameter such as $1, or a '$' inside a name).
std::optional<std::string_view> DollarTag(std::string_view sql, std::size_t at) {
  if (at > 0 && IdentifierChar(sql[at - 1])) return std::nullopt;
  std::size_t end = at + 1;
  if (end < sql.size() && sql[end] >= '0' && sql[end] <= '9') return std::nullopt;
  while (end < sql.size() && IdentifierChar(sql[end]) && sql[end] != '$') ++end;
  if (end >= sql.size() || sql[end] != '$') return std::nullopt;
  return sql.substr(at, end - at + 1);
}

// The statements of a text, split at the semicolons outside literals, quoted names, comments and
// dollar-quoted bodies, each without its semicolon; pieces holding only white space are left out.
std::vector<std::string_view> SplitStatements(std::string_view sql) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  auto close = [&](std::size_t end) {
    std::string_view piece = sql.substr(start, end - start);
    if (!TrimSpace(piece).empty()) out.push_back(piece);
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ';') {
      close(i);
      start = ++i;
    } else if (c == '\'' || c == '"') {
      // E'...' takes backslash escapes; every other quoted text doubles its quote character.
      const bool escapes = c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && (i < 2 || !IdentifierChar(sql[i - 2]));
      for (++i; i < sql.size(); ++i) {
        if (escapes && sql[i] == '\\') {
          ++i;
        } else if (sql[i] == c) {
          if (i + 1 < sql.size() && sql[i + 1] == c) {
            ++i;
          } else {
            break;
          }
        }
      }
      ++i;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const std::size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      int depth = 1;
      for (i += 2; i < sql.size() && depth > 0; ++i) {
        if (sql[i] == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
          ++depth;
          ++i;
        } else if (sql[i] == '*' && i + 1 < sql.size() && sql[i + 1] == '/') {
          --depth;
          ++i;
        }
      }
    } else if (c == '$') {
      if (std::optional<std::string_view> tag = DollarTag(sql, i)) {
        const std::size_t end = sql.find(*tag, i + tag->size());
        i = end == std::string_view::npos ? sql.size() : end + tag->size();
      } else {
        ++i;
      }
    } else {
      ++i;
    }
  }
  close(sql.size());
  return out;
}

// Waits until the session has a whole result to give, sending the server a cancel request once the
// context has ended. False when the session failed meanwhile.
bool AwaitResult(PGconn* pg, const Context& ctx, bool& cancel_sent) {
  while (PQisBusy(pg) != 0) {
    if (!cancel_sent && ctx.Done()) {
      if (PGcancel* cancel = PQgetCancel(pg)) {
        char message[256];
        (void)PQcancel(cancel, message, sizeof message);
        PQfreeCancel(cancel);
      }
      cancel_sent = true;
    }
    pollfd pfd{PQsocket(pg), POLLIN, 0};
    auto wait = kCancelCheckEvery;
    if (auto deadline = ctx.Deadline(); deadline && !cancel_sent) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      wait = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), kCancelCheckEvery);
    }
    if (poll(&pfd, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) return false;
    if (PQconsumeInput(pg) == 0) return false;
  }
  return true;
}

// Runs one statement to its end (postgres.cpp, below).
Result<pg_result*> RunOne(PGconn* pg, const Context& ctx, std::string_view sql, const Args& args, bool keep_rows,
                          ExecResult* exec);

}  // namespace postgres

Result<std::unique_ptr<Connection>> Connection::OpenPostgres(const std::string& dsn) {
  PGconn* pg = PQconnectdb(dsn.c_str());
  if (pg == nullptr) return Fail(Error::New("postgres: out of memory").WithPayload(PostgresErrorInfo{}));
  if (PQstatus(pg) != CONNECTION_OK) {
    Error err = postgres::SessionError(pg);
    PQfinish(pg);
    return Fail(err);
  }
  // Server notices (a ROLLBACK without a transaction, an unlock of a lock not held) are answers the
  // caller reads from the statement's result; they are not printed.
  PQsetNoticeProcessor(pg, postgres::IgnoreNotice, nullptr);
  if (PQsetClientEncoding(pg, "UTF8") != 0) {
    Error err = postgres::SessionError(pg);
    PQfinish(pg);
    return Fail(err);
  }
  return std::unique_ptr<Connection>(new Connection(pg, ++sqldb::g_connection_ids));
}

Result<pg_result*> Connection::RunPostgres(const Context& ctx, std::string_view sql, const Args& args, bool keep_rows,
                                           ExecResult* exec) {
  if (PQstatus(pg_) != CONNECTION_OK) return Fail(Error(kErrBadConn));
  if (!args.empty()) return postgres::RunOne(pg_, ctx, sql, args, keep_rows, exec);
  // A text without arguments may hold several statements: they run one after the other, each on its
  // own as on SQLite (in the caller's transaction when one is open, else each committed by itself),
  // and the first that fails ends the text.
  const std::vector<std::string_view> statements = postgres::SplitStatements(sql);
  if (keep_rows && statements.size() > 1) return Fail(Error::New("sql: a query must be a single statement"));
  if (statements.empty()) {
    if (keep_rows) return Fail(Error::New("sql: empty query"));
    return nullptr;
  }
  for (std::size_t i = 0; i + 1 < statements.size(); ++i) {
    NORVA_TRY_VOID(postgres::RunOne(pg_, ctx, statements[i], args, false, exec));
    if (ctx.Done()) return Fail(postgres::ContextError(ctx));
  }
  return postgres::RunOne(pg_, ctx, statements.back(), args, keep_rows, exec);
}

namespace postgres {

Result<pg_result*> RunOne(PGconn* pg, const Context& ctx, std::string_view sql, const Args& args, bool keep_rows,
                          ExecResult* exec) {
  const std::string text(sql);
  postgres::Params params(args);
  const int sent = args.empty() ? PQsendQuery(pg, text.c_str())
                                : PQsendQueryParams(pg, text.c_str(), static_cast<int>(args.size()), nullptr,
                                                    params.values.data(), params.lengths.data(), params.formats.data(), 0);
  if (sent == 0) return Fail(postgres::SessionError(pg));

  bool cancel_sent = false;
  std::optional<Error> failed;
  PGresult* rows = nullptr;
  for (;;) {
    if (!postgres::AwaitResult(pg, ctx, cancel_sent)) {
      if (rows != nullptr) PQclear(rows);
      return Fail(postgres::SessionError(pg));
    }
    PGresult* result = PQgetResult(pg);
    if (result == nullptr) break;
    switch (PQresultStatus(result)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        if (exec != nullptr) {
          exec->rows_affected = ParseInt64(PQcmdTuples(result)).value_or(0);
        }
        if (keep_rows && PQresultStatus(result) == PGRES_TUPLES_OK) {
          if (rows != nullptr) PQclear(rows);
          rows = result;
          result = nullptr;
        }
        break;
      case PGRES_COPY_IN:
        if (!failed) failed = Error::New("postgres: COPY is not supported");
        (void)PQputCopyEnd(pg, "COPY is not supported");
        break;
      case PGRES_COPY_OUT: {
        if (!failed) failed = Error::New("postgres: COPY is not supported");
        char* buffer = nullptr;
        while (PQgetCopyData(pg, &buffer, 0) > 0) PQfreemem(buffer);
        break;
      }
      case PGRES_EMPTY_QUERY: break;
      default:
        if (!failed) failed = postgres::ResultError(result);
        break;
    }
    if (result != nullptr) PQclear(result);
  }
  if (failed) {
    if (rows != nullptr) PQclear(rows);
    if (cancel_sent && postgres::IsCanceled(*failed)) return Fail(postgres::ContextError(ctx));
    return Fail(*failed);
  }
  if (keep_rows && rows == nullptr) return Fail(Error::New("sql: the statement returned no rows"));
  return rows;
}

}  // namespace postgres

Status RowReader::PgRead(int col, std::int64_t& out) const {
  if (PQgetisnull(pg_, row_, col) != 0) return Fail(postgres::ConvertError(*this, col, "NULL", "int64"));
  std::string_view text = PQgetvalue(pg_, row_, col);
  if (PQftype(pg_, col) == postgres::kBoolOid) {
    out = text == "t" ? 1 : 0;
    return Ok();
  }
  if (auto v = ParseInt64(text)) {
    out = *v;
    return Ok();
  }
  return Fail(postgres::ConvertError(*this, col, Quote(text), "int64"));
}

Status RowReader::PgRead(int col, bool& out) const {
  const Oid type = PQftype(pg_, col);
  if (PQgetisnull(pg_, row_, col) == 0) {
    std::string_view text = PQgetvalue(pg_, row_, col);
    if (type == postgres::kBoolOid) {
      out = text == "t";
      return Ok();
    }
    if (postgres::IsInteger(type)) {
      if (auto v = ParseInt64(text)) {
        out = *v != 0;
        return Ok();
      }
    }
  }
  return Fail(postgres::ConvertError(*this, col, postgres::TypeName(pg_, row_, col), "bool"));
}

Status RowReader::PgRead(int col, double& out) const {
  const Oid type = PQftype(pg_, col);
  if (PQgetisnull(pg_, row_, col) == 0 &&
      (postgres::IsInteger(type) || type == postgres::kFloat4Oid || type == postgres::kFloat8Oid || type == postgres::kNumericOid)) {
    const char* text = PQgetvalue(pg_, row_, col);
    char* end = nullptr;
    out = std::strtod(text, &end);
    if (end != text && *end == '\0') return Ok();
  }
  return Fail(postgres::ConvertError(*this, col, postgres::TypeName(pg_, row_, col), "float64"));
}

Status RowReader::PgRead(int col, std::string& out) const {
  if (PQgetisnull(pg_, row_, col) != 0) return Fail(postgres::ConvertError(*this, col, "NULL", "string"));
  out.assign(PQgetvalue(pg_, row_, col), static_cast<std::size_t>(PQgetlength(pg_, row_, col)));
  return Ok();
}

Status RowReader::PgRead(int col, Blob& out) const {
  out.clear();
  if (PQgetisnull(pg_, row_, col) != 0) return Ok();
  const auto* text = reinterpret_cast<const unsigned char*>(PQgetvalue(pg_, row_, col));
  if (PQftype(pg_, col) != postgres::kByteaOid) {
    out.assign(text, text + PQgetlength(pg_, row_, col));
    return Ok();
  }
  std::size_t n = 0;
  unsigned char* bytes = PQunescapeBytea(text, &n);
  if (bytes == nullptr) return Fail(postgres::ConvertError(*this, col, "bytea", "[]byte"));
  out.assign(bytes, bytes + n);
  PQfreemem(bytes);
  return Ok();
}

}  // namespace norva::sqldb
