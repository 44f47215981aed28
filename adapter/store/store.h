#pragma once
// The adapter's own SQLite store "windows-printers": the devices it discovered and, per print job, the
// latest send outcome with an append-only trail of every attempt. It makes print sends idempotent
// across reconnects and restarts.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/dbmigrate/catalog.h"
#include "common/platform/dbmigrate/migrate.h"
#include "common/platform/dbmigrate/schema.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::adapter::store {

inline constexpr std::string_view kStorageID = "windows-printers";

// The checksum a site's stores recorded for their copy of "001_init.sql" with CRLF line ends: the
// SHA-256 of today's file with every line feed preceded by a carriage return.
inline constexpr std::string_view kCRLFLineageChecksum =
    "a69ccde2d301c508c8f9825c2272d271c38feb15013dcfe941b3e9ca5801f9d0";

struct DiscoveredDevice {
  std::string BindingRef;
  std::string Transport;
  std::string DisplayVendor;
  std::string DisplayModel;
  std::string DisplayLabel;
  std::string QueueState;
  std::string SeenAt;
  std::string RawDevicePath;
  std::string QueueName;
  std::string DriverName;
  std::string PortName;
};

struct PrintSendState {
  std::string JobID;
  std::string BindingRef;
  std::string Status;
  std::string ErrorCode;
  std::int64_t Attempts = 0;
  std::string FirstMsgID;
  std::string LastMsgID;
  std::string FirstSeenAt;
  std::string LastSeenAt;
};

// The catalogue: version 1, "00001_init.sql", "rollback-safe", registered whole; the later files carry
// their own version and policy.
Result<dbmigrate::Catalog> Catalog();
std::vector<dbmigrate::SchemaRequirement> RequiredSchema();
// The policy that adopts stores whose history an earlier release kept as "001_init.sql".
dbmigrate::LegacyPolicy Legacy(const dbmigrate::Catalog& catalog);

// Opens the store file with one connection, a 5 s busy time-out set before anything else, foreign keys
// and WAL. A lock another process holds longer than the time-out fails the open with
// "configure printer SQLite: <path>: database is locked".
Result<std::shared_ptr<sqldb::Db>> OpenDatabase(const std::string& path);
// Brings the store to the catalogue's version through the shared migration runner.
Status MigrateDatabase(const Context& ctx, const std::shared_ptr<sqldb::Db>& db, const std::string& path,
                       const std::string& module_version, const std::string& backup_dir,
                       dbmigrate::LogFunc log = nullptr);

class Store {
 public:
  explicit Store(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)) {}

  Status UpsertDiscoveredDevice(const Context& ctx, const DiscoveredDevice& device);
  // The database's no-row error (sqldb::kErrNoRows) when unknown; the key is compared exactly.
  Result<DiscoveredDevice> GetDiscoveredDevice(const Context& ctx, std::string_view binding_ref);
  Result<PrintSendState> GetPrintSendState(const Context& ctx, std::string_view job_id);
  // Writes the send of the job as begun, before its bytes go to the device; a begun send of the job
  // that is there already stays as it is. True when it was there: an earlier write of the job began
  // and never finished, so part of it may be on paper.
  Result<bool> BeginPrintSend(const Context& ctx, std::string_view job_id, std::string_view msg_id,
                              std::string_view binding_ref, Time at);
  // Whether a begun send of the job is there.
  Result<bool> HasPrintSendBegun(const Context& ctx, std::string_view job_id);
  // Removes the begun send this message wrote (a write refused before any byte went); one an earlier
  // message wrote stays.
  Status DropPrintSendBegun(const Context& ctx, std::string_view job_id, std::string_view msg_id);
  // Records one attempt in one transaction (state row and audit row) and returns its number. A "sent"
  // attempt also clears the job's begun send: the job printed whole. A failed one leaves it, since the
  // write it stands for may have put part of the job on paper.
  Result<std::int64_t> RecordPrintSendAttempt(const Context& ctx, std::string_view job_id, std::string_view msg_id,
                                              std::string_view binding_ref, std::string_view status,
                                              std::string_view error_code, Time at);

  const std::shared_ptr<sqldb::Db>& db() const { return db_; }

 private:
  std::shared_ptr<sqldb::Db> db_;
};

}  // namespace norva::adapter::store
