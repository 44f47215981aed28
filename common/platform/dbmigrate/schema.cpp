/*
 * Checks that a live database holds the tables, columns, indexes, triggers and constraints that a
 * list of requirements names, and reports the first one missing as a schema verification error.
 * The two business entry points filter the requirements, by version number or by the set of
 * applied versions, then hand the rest to verifySchema. That runs the per-table checks through
 * dialect-specific queries and, for SQLite, adds foreign key checks. Where a dialect has no
 * constraint query, the stored CREATE TABLE text is tokenized and searched instead.
 */
#include <algorithm>
#include <set>

#include "common/platform/base/strings.h"
#include "common/platform/dbmigrate/internal.h"

namespace norva::dbmigrate {

namespace schema_impl {

// Tables that hold migration bookkeeping; BusinessOnly drops requirements on them. The match is
// exact, including case.
const std::set<std::string_view>& MetadataTables() {
  static const std::set<std::string_view> tables{"goose_db_version", "schema_migrations", "db_runtime_versions",
                                                 "db_migration_adoption", "db_migration_checksums"};
  return tables;
}

// An unknown dialect falls back to the sqlite3 entry. That entry is dereferenced without a null
// check, so it must always be registered.
const dialectSQL& DialectOrSQLite(std::string_view dialect) {
  const dialectSQL* d = findDialect(dialect);
  return d != nullptr ? *d : *findDialect("sqlite3");
}

// Fills the fields common to all failures; the caller then sets the one that names the column,
// index, trigger or constraint.
SchemaVerificationError Missing(const SchemaRequirement& r, std::string_view object_type) {
  SchemaVerificationError e;
  e.ObjectType = std::string(object_type);
  e.Table = r.Table;
  e.RequiredBy = r.RequiredBy;
  e.MigrationFile = r.MigrationFile;
  e.RecoveryAction = r.RecoveryAction;
  return e;
}

// The table is checked first, so a missing table is reported as such and not as a missing column.
// The first failure ends the check.
Status VerifyRequirement(const Context& ctx, sqlRunner& db, std::string_view dialect, const SchemaRequirement& r) {
  const dialectSQL& d = DialectOrSQLite(dialect);
  NORVA_TRY(bool exists, tableExists(ctx, db, dialect, r.Table));
  if (!exists) return Fail(NewSchemaVerificationError(Missing(r, "table")));
  for (const std::string& column : r.Columns) {
    std::int64_t count = 0;
    NORVA_TRY_VOID(db.QueryRowContext(ctx, d.column_count, {r.Table, column}).Scan(count));
    if (count != 1) {
      auto e = Missing(r, "column");
      e.Column = column;
      return Fail(NewSchemaVerificationError(std::move(e)));
    }
  }
  // Both index lists go through one loop, and the flag is looked up again by name. With Indexes
  // {a} and UniqueIndexes {b}, a is queried with false and b with true; a name in both lists is
  // queried as unique.
  std::vector<std::string> indexes = r.Indexes;
  indexes.insert(indexes.end(), r.UniqueIndexes.begin(), r.UniqueIndexes.end());
  for (const std::string& index : indexes) {
    bool unique = std::find(r.UniqueIndexes.begin(), r.UniqueIndexes.end(), index) != r.UniqueIndexes.end();
    bool found = false;
    NORVA_TRY_VOID(db.QueryRowContext(ctx, d.index_exists, {r.Table, index, unique}).Scan(found));
    if (!found) {
      auto e = Missing(r, "index");
      e.Index = index;
      return Fail(NewSchemaVerificationError(std::move(e)));
    }
  }
  for (const std::string& trigger : r.Triggers) {
    bool found = false;
    NORVA_TRY_VOID(db.QueryRowContext(ctx, d.trigger_exists, {r.Table, trigger}).Scan(found));
    if (!found) {
      auto e = Missing(r, "trigger");
      e.Trigger = trigger;
      return Fail(NewSchemaVerificationError(std::move(e)));
    }
  }
  // An empty constraint_exists query selects the branch below, which reads the table's DDL.
  if (!r.Constraints.empty() && !d.constraint_exists.empty()) {
    for (const std::string& constraint : r.Constraints) {
      bool found = false;
      NORVA_TRY_VOID(db.QueryRowContext(ctx, d.constraint_exists, {r.Table, constraint}).Scan(found));
      if (!found) {
        auto e = Missing(r, "constraint");
        e.Constraint = constraint;
        return Fail(NewSchemaVerificationError(std::move(e)));
      }
    }
  } else if (!r.Constraints.empty()) {
    // The sql column can be NULL, hence the optional. NULL becomes empty text, which has no
    // tokens, so the constraint is reported missing.
    std::optional<std::string> create_sql;
    NORVA_TRY_VOID(db.QueryRowContext(ctx, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?", {r.Table})
                       .Scan(create_sql));
    for (const std::string& constraint : r.Constraints) {
      if (!namedSQLiteConstraint(create_sql.value_or(""), constraint)) {
        auto e = Missing(r, "constraint");
        e.Constraint = constraint;
        return Fail(NewSchemaVerificationError(std::move(e)));
      }
    }
  }
  return Ok();
}

std::vector<SchemaRequirement> BusinessOnly(const std::vector<SchemaRequirement>& reqs, const std::function<bool(std::int64_t)>& keep) {
  std::vector<SchemaRequirement> out;
  for (const SchemaRequirement& r : reqs) {
    if (!keep(r.MinimumVersion)) continue;
    if (MetadataTables().contains(r.Table)) continue;
    out.push_back(r);
  }
  return out;
}

}  // namespace schema_impl

Result<bool> tableExists(const Context& ctx, sqlRunner& db, std::string_view dialect, std::string_view table) {
  bool exists = false;
  NORVA_TRY_VOID(db.QueryRowContext(ctx, schema_impl::DialectOrSQLite(dialect).table_exists, {table}).Scan(exists));
  return exists;
}

Status verifySchema(const Context& ctx, sqlRunner& db, std::string_view dialect, const std::vector<SchemaRequirement>& reqs,
                    bool require_fk) {
  for (const SchemaRequirement& r : reqs) {
    // A requirement with a blank table name is skipped, not failed.
    if (TrimSpace(r.Table).empty()) continue;
    NORVA_TRY_VOID(schema_impl::VerifyRequirement(ctx, db, dialect, r));
  }
  if (dialect != "sqlite3") return Ok();
  std::int64_t fk = 0;
  NORVA_TRY_VOID(db.QueryRowContext(ctx, "PRAGMA foreign_keys").Scan(fk));
  // require_fk governs only this test of the connection setting; the scan for violating rows below
  // runs either way.
  if (require_fk && fk != 1) {
    SchemaVerificationError e;
    e.ObjectType = "foreign_key";
    e.RequiredBy = "foreign key enforcement";
    return Fail(NewSchemaVerificationError(std::move(e)));
  }
  NORVA_TRY(sqldb::Rows rows, db.QueryContext(ctx, "PRAGMA foreign_key_check"));
  // foreign_key_check returns a row per violation, so one row is enough to fail. The iteration
  // error is saved before Close and returned only if no row was seen.
  bool any = rows.Next();
  Status err = rows.Err();
  rows.Close();
  if (any) {
    SchemaVerificationError e;
    e.ObjectType = "foreign_key";
    e.RequiredBy = "data integrity";
    return Fail(NewSchemaVerificationError(std::move(e)));
  }
  return err;
}

Status verifyBusiness(const Context& ctx, sqlRunner& db, std::int64_t version, const MigrationOptions& opts) {
  // Version 5 keeps requirements with minimum 0 to 5 and drops those from 6 up.
  auto reqs = schema_impl::BusinessOnly(opts.Requirements, [&](std::int64_t min) { return min <= version; });
  return verifySchema(ctx, db, opts.Dialect, reqs, true);
}

Status verifyBusinessApplied(const Context& ctx, sqlRunner& db, const versionSet& applied, const MigrationOptions& opts) {
  auto reqs = schema_impl::BusinessOnly(opts.Requirements, [&](std::int64_t min) {
    // Looks for the exact version, so gaps count: with 1 and 3 applied, a requirement at 2 is
    // dropped, though verifyBusiness at version 3 would keep it. Minimum 0 is treated as version
    // 1, and an entry stored as false counts as not applied.
    auto it = applied.find(min == 0 ? 1 : min);
    return it != applied.end() && it->second;
  });
  return verifySchema(ctx, db, opts.Dialect, reqs, true);
}

// Splits DDL into words, quoted identifiers and single punctuation marks, dropping whitespace and
// comments. For example, CONSTRAINT "a""b" CHECK(x) gives CONSTRAINT, a"b marked quoted, CHECK, (,
// x and ).
std::vector<ddlToken> ddlTokens(std::string_view s) {
  std::vector<ddlToken> tokens;
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto starts = [&](std::size_t at, std::string_view what) { return s.substr(at, what.size()) == what; };
  while (i < n) {
    char c = s[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    if (starts(i, "--")) {
      auto end = s.find('\n', i + 2);
      // An unterminated comment swallows the rest of the input, so the tokens found so far are the
      // result.
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    if (starts(i, "/*")) {
      auto end = s.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 2;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`' || c == '[') {
      char close = c == '[' ? ']' : c;
      std::string text;
      std::size_t j = i + 1;
      while (j < n) {
        if (s[j] == close) {
          // A doubled closing quote stands for one literal quote character. Brackets have no such
          // escape, so the first ] ends the name.
          if (close != ']' && j + 1 < n && s[j + 1] == close) {
            text.push_back(close);
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        text.push_back(s[j]);
        ++j;
      }
      i = j;
      // String literals are consumed but yield no token, so words or parentheses inside a default
      // value cannot pass for DDL.
      if (c != '\'') tokens.push_back({std::move(text), true});
      continue;
    }
    if (c == '(' || c == ')' || c == ',' || c == ';') {
      tokens.push_back({std::string(1, c), false});
      ++i;
      continue;
    }
    std::size_t j = i;
    // The character at i was ruled out as a delimiter above, so the word has at least one
    // character and the outer loop always advances.
    while (j < n) {
      char d = s[j];
      if (is_space(d) || d == '(' || d == ')' || d == ',' || d == ';' || d == '"' || d == '\'' || d == '`' || d == '[' ||
          starts(j, "--") || starts(j, "/*")) {
        break;
      }
      ++j;
    }
    tokens.push_back({std::string(s.substr(i, j - i)), false});
    i = j;
  }
  return tokens;
}

// Depth 1 is the table's own definition list. Anything nested deeper, such as a CHECK expression,
// is ignored.
bool namedSQLiteConstraint(std::string_view create_sql, std::string_view name) {
  std::vector<ddlToken> tokens = ddlTokens(create_sql);
  std::string wanted = ToLowerASCII(name);
  int depth = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const ddlToken& t = tokens[i];
    if (!t.quoted && t.text == "(") {
      ++depth;
      continue;
    }
    if (!t.quoted && t.text == ")") {
      --depth;
      continue;
    }
    // A quoted "constraint" is an identifier, not the keyword. Two more tokens must follow, the
    // name and the kind, which keeps the lookups below in range.
    if (depth != 1 || t.quoted || ToUpperASCII(t.text) != "CONSTRAINT" || i + 2 >= tokens.size()) continue;
    if (ToLowerASCII(tokens[i + 1].text) != wanted) continue;
    const ddlToken& kind = tokens[i + 2];
    if (kind.quoted) continue;
    std::string upper = ToUpperASCII(kind.text);
    // Only these kinds count. A name followed by another word, as in CONSTRAINT x NOT NULL, does
    // not match, and the search goes on.
    if (upper == "CHECK" || upper == "UNIQUE" || upper == "FOREIGN" || upper == "PRIMARY") return true;
  }
  return false;
}

}  // namespace norva::dbmigrate
