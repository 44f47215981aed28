#pragma once
// Small migration catalogues for the PostgreSQL tests and the helper program they kill: a table of
// items, then a version of notes on it, in the variants the tests need.

#include <string>
#include <utility>
#include <vector>

#include "common/platform/dbmigrate/catalog.h"
#include "common/platform/embed/embed.h"

namespace norva::dbmigrate::testing {

using CatalogFiles = std::vector<std::pair<std::string, std::string>>;

inline const std::string kPostgresInit =
    "CREATE TABLE items(id BIGINT PRIMARY KEY, name TEXT NOT NULL, CONSTRAINT ck_items_name CHECK(name <> ''));\n";
inline const std::string kPostgresNotes =
    "-- +goose Up\n-- norva-pos: rollback-safe\n"
    "CREATE TABLE notes(id BIGINT PRIMARY KEY, item_id BIGINT NOT NULL REFERENCES items(id));\n";
// The application name of the helper program's sessions.
inline constexpr char kKilledHelperApplication[] = "norva-killed-helper";
// A version that is still running when the helper program is killed, inside its step's transaction:
// it sleeps in the helper's sessions only, so the test's own next run applies it at once.
inline const std::string kPostgresSlowNotes =
    "-- +goose Up\n-- norva-pos: rollback-safe\n"
    "CREATE TABLE notes(id BIGINT PRIMARY KEY, item_id BIGINT NOT NULL REFERENCES items(id));\n"
    "SELECT pg_sleep(CASE WHEN current_setting('application_name')='norva-killed-helper' THEN 60 ELSE 0 END);\n";
// The same outside a transaction.
inline const std::string kPostgresSlowNotesNoTx =
    "-- +goose Up\n-- +goose NO TRANSACTION\n-- norva-pos: forward-only\n"
    "CREATE TABLE notes(id BIGINT PRIMARY KEY, item_id BIGINT NOT NULL REFERENCES items(id));\n"
    "SELECT pg_sleep(CASE WHEN current_setting('application_name')='norva-killed-helper' THEN 60 ELSE 0 END);\n";

// The catalogue of the files (the first one plain SQL, "rollback-safe"); empty when it does not load.
inline Result<Catalog> LoadTestCatalog(const CatalogFiles& files) {
  std::vector<embed::FileEntry> entries;
  for (const auto& [path, data] : files) entries.push_back({path.c_str(), data.data(), data.size()});
  embed::FileTree tree(entries.data(), entries.size());
  return LoadCatalog(&tree, {{1, files.front().first, "rollback-safe"}});
}

}  // namespace norva::dbmigrate::testing
