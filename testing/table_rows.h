#pragma once
// Rows of a migrated database as text, for tests that hold what a command writes byte for byte to a
// recorded fixture: each table dumped whole in rowid order, one line per row with every column and its
// type, and the comparison that names the first line that differs. A fixture file holds the text as
// one raw string literal; setting the named environment variable to a path writes the rows found
// there in that form, so a fixture is recorded from the code it guards.

#include <span>
#include <string>
#include <string_view>

#include "testing/migrated_db.h"

namespace norva::testkit {

// One line per row of each table: the table, then " column=value" for the rowid and every column
// (NULL, an integer, f<double> or '<text>' with newlines and backslashes escaped).
std::string DumpTables(const MigratedDb& db, std::span<const char* const> tables);

// Fails the running test at the first line where found differs from recorded. When the environment
// variable write_env names a file, found is first written there as a fixture whose heading comment
// names the test file.
void ExpectRowsAsRecorded(std::string_view recorded, const std::string& found, const char* write_env,
                          std::string_view test_file);

}  // namespace norva::testkit
