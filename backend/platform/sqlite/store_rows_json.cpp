/*
 * Builds one JSON array from a whole query result, with an object per row whose value types follow
 * what the reader finds in each cell. An error at any stage closes the rows if they were opened
 * and discards what was built.
 */
#include "backend/platform/sqlite/store_rows_json.h"

#include <string>

#include "backend/platform/sqlite/store_support.h"

namespace norva::sqlite {

Result<nlohmann::ordered_json> RowsAsJSON(sqldb::Runner& runner, const Context& ctx, std::string_view sql,
                                          const sqldb::Args& args) {
  auto rows = runner.QueryContext(ctx, sql, args);
  if (!rows) return Fail(NormalizeErr(rows.error()));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  while (rows->Next()) {
    sqldb::RowReader reader = rows->Reader();
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    for (int col = 0; col < reader.ColumnCount(); ++col) {
      // The name is the key, so of two columns with the same name the later value replaces the
      // earlier.
      std::string name(reader.ColumnName(col));
      bool is_integer = false;
      if (reader.IsNull(col)) {
        row[name] = nullptr;
      } else if (reader.Read(col, is_integer)) {  // reads only an INTEGER value
        // The bool only tested the type; a value such as 42 needs this second read.
        std::int64_t value = 0;
        if (auto s = reader.Read(col, value); !s) {
          rows->Close();
          return Fail(NormalizeErr(s.error()));
        }
        row[name] = value;
      } else {
        std::string value;
        if (auto s = reader.Read(col, value); !s) {
          rows->Close();
          return Fail(NormalizeErr(s.error()));
        }
        row[name] = std::move(value);
      }
    }
    out.push_back(std::move(row));
  }
  Status done = rows->Err();
  rows->Close();
  if (!done) return Fail(NormalizeErr(done.error()));
  return out;
}

}  // namespace norva::sqlite
