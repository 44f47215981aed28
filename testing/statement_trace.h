#pragma once
// For tests and benchmarks: the texts of the statements a handle's connection starts while the trace
// lives (the handle's idle connection when the trace begins; sequential callers keep using it), each
// also with the values bound to it.
// Statements of triggers are left out. A handle whose connection cannot be had traces nothing: ok()
// says so. No test framework needed.

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/context.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::testkit {

class StatementTrace {
 public:
  explicit StatementTrace(sqldb::Db& db) {
    auto conn = db.GetConn(Context::Background());
    if (!conn) return;
    raw_ = conn->Driver()->raw();
    sqlite3_trace_v2(raw_, SQLITE_TRACE_STMT, &StatementTrace::Started, this);
    (void)conn->Close();
  }
  ~StatementTrace() {
    if (raw_ != nullptr) sqlite3_trace_v2(raw_, 0, nullptr, nullptr);
  }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  bool ok() const { return raw_ != nullptr; }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }
  // The same statements with their values in place of the parameters, one for one with Texts().
  std::vector<std::string> Expanded() const {
    std::lock_guard lock(mu_);
    return expanded_;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    texts_.clear();
    expanded_.clear();
  }

 private:
  static int Started(unsigned, void* self, void* stmt, void* sql) {
    const char* text = static_cast<const char*>(sql);
    if (text == nullptr || std::string_view(text).starts_with("--")) return 0;
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    auto* trace = static_cast<StatementTrace*>(self);
    {
      std::lock_guard lock(trace->mu_);
      trace->texts_.emplace_back(text);
      trace->expanded_.emplace_back(expanded != nullptr ? expanded : "");
    }
    sqlite3_free(expanded);
    return 0;
  }
  sqlite3* raw_ = nullptr;
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  std::vector<std::string> expanded_;
};

}  // namespace norva::testkit
