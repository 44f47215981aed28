/*
 * Turns database tables into text and compares such text with a recorded copy. Problems are
 * reported as GoogleTest failures, so both steps belong inside a running test. The dump emits one
 * line per row, which is what lets the comparison walk both texts line by line and stop at the
 * first difference.
 */
#include "testing/table_rows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace norva::testkit {

std::string DumpTables(const MigratedDb& db, std::span<const char* const> tables) {
  std::ostringstream out;
  auto conn = db.db()->GetConn(Context::Background());
  if (!conn) {
    ADD_FAILURE() << conn.error().message();
    return "";
  }
  sqlite3* raw = conn->Driver()->raw();
  for (const char* table : tables) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = std::string("SELECT rowid, * FROM ") + table + " ORDER BY rowid";
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(raw);
      break;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out << table;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        out << " " << sqlite3_column_name(stmt, i) << "=";
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_NULL: out << "NULL"; break;
          case SQLITE_INTEGER: out << sqlite3_column_int64(stmt, i); break;
          // The prefix keeps the types apart: a real 2.0 prints as f2, an integer 2 as 2.
          case SQLITE_FLOAT: out << "f" << sqlite3_column_double(stmt, i); break;
          default: {
            // Blobs land here too. The text call must precede the byte count, because it may
            // convert the value and change its length.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            out << "'";
            for (int k = 0, n = sqlite3_column_bytes(stmt, i); k < n; ++k) {
              // Escaping the backslash too keeps a stored newline (\n) distinct from a stored
              // backslash followed by n (\\n).
              if (text[k] == '\n') out << "\\n";
              else if (text[k] == '\\') out << "\\\\";
              else out << text[k];
            }
            out << "'";
          }
        }
      }
      out << "\n";
    }
    sqlite3_finalize(stmt);
  }
  (void)conn->Close();
  return out.str();
}

void ExpectRowsAsRecorded(std::string_view recorded, const std::string& found, const char* write_env,
                          std::string_view test_file) {
  // Recording does not skip the comparison below, so the recording run still fails if the
  // compiled-in rows differ.
  if (const char* path = std::getenv(write_env)) {
    std::ofstream(path, std::ios::binary) << "// The rows " << test_file << " expects.\nR\"rows(" << found
                                          << ")rows\"\n";
  }
  // Line by line, so that a difference names its table, row and column.
  std::istringstream want{std::string(recorded)}, got(found);
  std::string want_line, got_line;
  int line = 0;
  while (true) {
    const bool more_want = static_cast<bool>(std::getline(want, want_line));
    const bool more_got = static_cast<bool>(std::getline(got, got_line));
    ++line;
    // Ends only when both sides are exhausted, so a surplus row on either side is compared as
    // well.
    if (!more_want && !more_got) break;
    ASSERT_EQ(got_line, want_line) << "line " << line;
  }
}

}  // namespace norva::testkit
