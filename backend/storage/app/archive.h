#pragma once
// The archive folder on disk: where an archive's two files lie, whether a path lies inside the archive
// folder, the counts of an archive file, writing "archive.jsonl" and "manifest.json", verifying an
// archive and scanning its lines. Used by the service's operations; reads and writes files only.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/storage/domain/records.h"
#include "common/platform/base/result.h"

namespace norva::storage::archive {

inline constexpr char kManifestVersion[] = "pos_storage_archive_export_v1";
inline constexpr char kArchiveFileName[] = "archive.jsonl";
inline constexpr char kManifestFileName[] = "manifest.json";
// The longest line an archive file may hold.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
inline constexpr char kSummaryPolicy[] = "summary_without_payload";

// The archive folder made absolute against the working folder, lexically clean.
Result<std::string> AbsoluteArchiveDir(std::string_view archive_dir);

struct Paths {
  std::string Archive;
  std::string Manifest;
};
// Trims the three; with an archive id and an absolute folder, an empty path becomes the folder joined
// with the id and the file's name (cleaned). Given paths are used as they stand; both may stay empty.
Paths archivePaths(std::string_view archive_dir, std::string_view archive_id, std::string_view archive_path,
                   std::string_view manifest_path);

// Whether the path lies inside the archive folder (the folder itself included). Both are made
// absolute and resolved, links followed as far as they exist, before the relative path is taken: a
// path whose resolved form leaves the folder is outside like a lexical escape. Any failure is outside.
bool archivePathAllowed(std::string_view archive_dir, std::string_view path);

// The counters of a file from its lines per table name; unknown names count only in archived_rows.
ArchiveExportCounts archiveCountsFromTableCounts(const std::map<std::string, std::int64_t>& lines);
// All members but kitchen_tickets, kitchen_ticket_events and blocking_outbox_messages are equal.
bool archiveCountsEqual(const ArchiveExportCounts& a, const ArchiveExportCounts& b);
// The counter of a row set by its row name; null for an unknown name.
std::int64_t* CounterOf(ArchiveExportCounts& counts, std::string_view table);

// The 19 manifest tables with the line counts of the file.
std::vector<ArchiveTableManifest> archiveTableManifest(const std::map<std::string, std::int64_t>& lines);

struct WrittenArchive {
  std::string SHA256;
  std::map<std::string, std::int64_t> Lines;
};
// "archive.jsonl" as it is written: Open creates the file exclusively (owner read and write only, a
// link in its place refused; "storage archive write: ..."), Add writes one line per row to the file and
// to the running SHA-256 ("storage archive encode: ..."), Finish flushes and gives the hash and the
// lines per table. A failed writer leaves the file as far as written.
class ArchiveWriter {
 public:
  ArchiveWriter() = default;
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  Status Open(const std::string& path);
  Status Add(std::string_view table, std::string_view row);
  Result<WrittenArchive> Finish();

 private:
  Status Flush();
  int fd_ = -1;
  std::string buffer_;
  void* hash_ = nullptr;  // the running digest (EVP_MD_CTX)
  WrittenArchive written_;
};
// The manifest, two-space indented with a final line feed, created exclusively. Errors "storage
// archive manifest write: ..." and "storage archive manifest encode: ...".
Status writeManifest(const std::string& path, const ArchiveManifest& manifest);
// Creates the archive folder and the archive's own folder (owner only, 0700) with missing parents;
// a link or a non-folder in the place of either is refused. Error "storage archive export mkdir: ...".
Status MakeArchiveFolder(const std::string& archive_dir, const std::string& folder);

// What verification found: the decoded manifest when one was read, the codes in order, the summary.
struct Verification {
  std::optional<ArchiveManifest> Manifest;
  std::vector<std::string> Codes;
  ArchiveVerificationSummary Summary;
};
Verification verifyArchive(std::string_view archive_dir, std::string_view archive_path,
                           std::string_view manifest_path);
// All ten flags of the summary are true.
bool archiveApplyVerificationReady(const ArchiveVerificationSummary& summary);

// One decoded line of an archive file: its table and its row (a parsed object, opaque here).
struct Line {
  std::string Table;
  const void* Row = nullptr;  // a const json::Json* object, for the readers of archive.cpp
};
// Streams the file's lines (blank ones skipped, 16 MiB each at most) to the visitor, which answers
// true to stop. A line that does not decode ends the scan with the decoder's error.
using Visitor = std::function<bool(std::string_view table, const void* row)>;
Status scanArchiveJSONL(const std::string& path, const Visitor& visit);

// The readers of a row's values (a missing key and null alike).
std::string archiveStringValue(const void* row, std::string_view key);
std::int64_t archiveInt64Value(const void* row, std::string_view key);
// The snapshot object's compact text ("{}" when there is none).
std::string archiveSnapshotValue(const void* row);
// The whole row as its compact JSON object text.
std::string archiveRowText(const void* row);
bool archiveRowHasSnapshotPayload(const void* row);

}  // namespace norva::storage::archive
