#pragma once
// Query rows as JSON objects, for the stores' state hashes (they hash the rows as the database holds
// them). Brings in the JSON library: include it only in store .cpp files.

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::sqlite {

// The rows of a query as JSON objects keyed by column name: integers as numbers, NULL as null, text
// (and bytes) as strings. Errors are normalised (NormalizeErr).
Result<nlohmann::ordered_json> RowsAsJSON(sqldb::Runner& runner, const Context& ctx, std::string_view sql,
                                          const sqldb::Args& args);

}  // namespace norva::sqlite
