#pragma once
// Schema requirements: the tables, columns, indexes, triggers and named constraints a program's code
// needs, each from a catalogue version on.

#include <cstdint>
#include <string>
#include <vector>

namespace norva::dbmigrate {

struct SchemaRequirement {
  std::int64_t MinimumVersion = 0;  // 0 means from the start
  std::string Table;                // blank: the requirement is skipped
  std::vector<std::string> Columns;
  std::vector<std::string> Indexes;
  std::vector<std::string> UniqueIndexes;
  std::vector<std::string> Constraints;
  std::vector<std::string> Triggers;
  std::string RequiredBy;
  std::string MigrationFile;
  std::string RecoveryAction;
};

}  // namespace norva::dbmigrate
