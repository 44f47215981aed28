// The library as the back-end builds it keeps the journal of one statement (the page images that undo
// the statement alone when it fails inside a transaction) in memory up to 128 KiB less a byte, so that
// a statement touching many indexes inside a command's transaction opens, writes and deletes no
// temporary file; a larger journal still goes to a file, and the statement still succeeds.

#include <atomic>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testing/temp_dir.h"

namespace norva::sqlite::statement_journal_test {

// Counts the statement journals SQLite opens as files on the default VFS.
std::atomic<int> g_subjournal_files{0};

const char* CountingVfs() {
  static sqlite3_vfs vfs = [] {
    // The default VFS with its open counting: every other method, and its own data, as they are.
    static sqlite3_vfs* under = sqlite3_vfs_find(nullptr);
    sqlite3_vfs v = *under;
    v.zName = "norva-count-statement-journals";
    v.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
      if ((flags & SQLITE_OPEN_SUBJOURNAL) != 0) ++g_subjournal_files;
      return under->xOpen(under, name, file, flags, out_flags);
    };
    sqlite3_vfs_register(&v, 0);
    return v;
  }();
  return vfs.zName;
}

class StatementJournalTest : public ::testing::TestWithParam<std::pair<int, bool>> {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open_v2(dir_.File("journal.db").c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              CountingVfs()),
              SQLITE_OK);
    ASSERT_EQ(Exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -65536; "
                   "CREATE TABLE notes (id INTEGER PRIMARY KEY, k INTEGER NOT NULL UNIQUE, text TEXT NOT NULL)"),
              SQLITE_OK);
  }
  void TearDown() override { sqlite3_close_v2(db_); }
  int Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

  testing::TempDir dir_;
  sqlite3* db_ = nullptr;
};

// Rows of about 3,000 bytes, one to a page: an update of every row journals one page per row.
TEST_P(StatementJournalTest, AStatementJournalGoesToAFileOnlyPast128KiB) {
  const auto [rows, spills] = GetParam();
  ASSERT_EQ(Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
                 ") INSERT INTO notes (id, k, text) SELECT i, i, printf('%.3000c', 'a') FROM n"),
            SQLITE_OK);
  g_subjournal_files = 0;
  // Inside a transaction, an update of several rows that a unique index may refuse part-way journals
  // the pages it changes that the transaction had already changed.
  ASSERT_EQ(Exec("BEGIN IMMEDIATE; UPDATE notes SET text = text || 'b'; "
                 "UPDATE notes SET k = k + 1000000, text = text || 'c'; COMMIT"),
            SQLITE_OK)
      << sqlite3_errmsg(db_);
  EXPECT_EQ(g_subjournal_files.load() > 0, spills) << rows << " pages journaled";
}

INSTANTIATE_TEST_SUITE_P(Sizes, StatementJournalTest,
                         ::testing::Values(std::pair{20, false},   // about 85 KiB: in memory
                                           std::pair{100, true}));  // about 400 KiB: to a file

}  // namespace norva::sqlite::statement_journal_test
