#pragma once

#include <string>
#include <string_view>

namespace norva::dbmigrate {

// The connection text every SQLite database of the system is opened with: "file:", the path with
// '\' turned into '/' and percent-encoded as a URL path, and "?_txlock=immediate".
std::string SQLiteDSN(std::string_view path);

}  // namespace norva::dbmigrate
