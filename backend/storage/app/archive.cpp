/*
 * Writes archives of order data as JSON lines with a manifest beside them, and checks them again.
 * ArchiveWriter goes from Open through Add for each row to Finish, which returns the line counts
 * and SHA-256 of what was written. verifyArchive works the other way: it reads the manifest, then
 * streams the archive once, recomputing hash, counts and row checks, and gathers problems as
 * codes. scanArchiveJSONL uses the same line reader to pass rows to a visitor. Rows cross the
 * interface as untyped pointers, which must point at a Json value.
 */
#include "backend/storage/app/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "common/platform/base/strings.h"
#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/json/codec.h"
#include "common/platform/privatefs/privatefs.h"

namespace norva::storage::archive {

namespace fs = std::filesystem;
using json::Json;

namespace {

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// A running SHA-256.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // Finalises the digest, so it may be called once, after the last Update.
  std::string Hex() {
    // Sized for the largest digest OpenSSL has; only the first n bytes are filled, 32 for SHA-256,
    // which gives 64 hex characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &n);
    return cryptotext::LowerHex(std::string_view(reinterpret_cast<const char*>(digest), n));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// A file descriptor closed on the way out.
struct Fd {
  // Owns the descriptor, with -1 for none. Keep one Fd per descriptor, since a copy would close
  // the same number again.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One write may take only part of the bytes: if 4 of 10 are accepted, the loop goes on with the
// other 6. An interrupted call is repeated, and any other error leaves a partly written file
// behind.
Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::New(ErrnoText(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Creates the file for writing only when nothing is at the path, a link included.
Result<int> CreateExclusive(const std::string& path) {
  // A second export to the same path fails here instead of overwriting the first. Mode 0600 gives
  // access to the owner alone, and O_CLOEXEC keeps the descriptor out of programs started with
  // exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::New("open " + path + ": " + ErrnoText(errno)));
  return fd;
}

// The row sets in archive order with their counters.
struct CounterField {
  std::string_view table;
  // A pointer to a member, so one table of names can reach the counter in any ArchiveExportCounts;
  // "orders", for example, leads to ClosedOrders.
  std::int64_t ArchiveExportCounts::*member;
};
constexpr std::array<CounterField, 21> kCounters = {{
    {"orders", &ArchiveExportCounts::ClosedOrders},
    {"order_guests", &ArchiveExportCounts::OrderGuests},
    {"order_lines", &ArchiveExportCounts::OrderLines},
    {"order_line_modifiers", &ArchiveExportCounts::OrderLineModifiers},
    {"kitchen_tickets", &ArchiveExportCounts::KitchenTickets},
    {"kitchen_ticket_events", &ArchiveExportCounts::KitchenTicketEvents},
    {"order_line_discounts", &ArchiveExportCounts::OrderLineDiscounts},
    {"order_surcharges", &ArchiveExportCounts::OrderSurcharges},
    {"prechecks", &ArchiveExportCounts::Prechecks},
    {"precheck_lines", &ArchiveExportCounts::PrecheckLines},
    {"precheck_line_modifiers", &ArchiveExportCounts::PrecheckLineModifiers},
    {"precheck_discounts", &ArchiveExportCounts::PrecheckDiscounts},
    {"precheck_surcharges", &ArchiveExportCounts::PrecheckSurcharges},
    {"precheck_taxes", &ArchiveExportCounts::PrecheckTaxes},
    {"payments", &ArchiveExportCounts::Payments},
    {"payment_attempts", &ArchiveExportCounts::PaymentAttempts},
    {"checks", &ArchiveExportCounts::Checks},
    {"financial_operations", &ArchiveExportCounts::FinancialOperations},
    {"financial_operation_items", &ArchiveExportCounts::FinancialOperationItems},
    {"local_event_log_summary", &ArchiveExportCounts::LocalEventReferences},
    {"pos_sync_outbox_summary", &ArchiveExportCounts::OutboxMessageReferences},
}};

// The tables a manifest lists, in this order. These are the names in kCounters without
// kitchen_tickets and kitchen_ticket_events, the same two whose counters archiveCountsEqual leaves
// out.
constexpr std::array<std::string_view, 19> kManifestTables = {
    "orders",           "order_guests",        "order_lines",       "order_line_modifiers",
    "order_line_discounts", "order_surcharges", "prechecks",         "precheck_lines",
    "precheck_line_modifiers", "precheck_discounts", "precheck_surcharges", "precheck_taxes",
    "payments",         "payment_attempts",    "checks",            "financial_operations",
    "financial_operation_items", "local_event_log_summary", "pos_sync_outbox_summary"};

bool IsSummaryTable(std::string_view table) {
  return table == "local_event_log_summary" || table == "pos_sync_outbox_summary";
}

// The identity fields each table's rows must carry.
const std::vector<std::string_view>* IdentityFieldsOf(std::string_view table) {
  // Built on first use and kept for the life of the program, so the returned pointer stays valid.
  // A table that is not listed gives null, which archiveRowHasRequiredIdentity treats as a failed
  // row; a new archived table therefore needs an entry here.
  static const std::map<std::string_view, std::vector<std::string_view>, std::less<>> kFields = {
      {"orders", {"id"}},
      {"order_guests", {"id", "order_id"}},
      {"order_lines", {"id", "order_id"}},
      {"order_line_modifiers", {"id", "order_line_id"}},
      {"kitchen_tickets", {"id", "order_id", "order_line_id"}},
      {"kitchen_ticket_events", {"id", "ticket_id", "order_line_id"}},
      {"order_line_discounts", {"id", "order_id"}},
      {"order_surcharges", {"id", "order_id"}},
      {"prechecks", {"id", "order_id"}},
      {"precheck_lines", {"id", "precheck_id"}},
      {"precheck_line_modifiers", {"id", "precheck_id"}},
      {"precheck_discounts", {"id", "precheck_id"}},
      {"precheck_surcharges", {"id", "precheck_id"}},
      {"precheck_taxes", {"id", "precheck_id"}},
      {"payments", {"id", "precheck_id"}},
      {"payment_attempts", {"id", "payment_id"}},
      {"checks", {"id", "order_id"}},
      {"financial_operations", {"id", "check_id"}},
      {"financial_operation_items", {"id", "operation_id"}},
      {"local_event_log_summary", {"id", "event_id", "aggregate_type", "aggregate_id"}},
      {"pos_sync_outbox_summary", {"id", "command_id", "aggregate_type", "aggregate_id"}},
      // The rows of other tables that belong to an archived order.
      {"order_level_discounts", {"id", "order_id"}},
      {"manager_override_audit", {"id", "order_id"}},
      {"order_payment_draft_states", {"order_id"}},
      {"ticket_units", {"id", "check_id", "order_id", "order_line_id"}},
      {"fulfillments", {"id", "order_id"}},
      {"fulfillment_events", {"id", "fulfillment_id"}},
      {"delivery_manual_projection_state", {"order_id", "edge_order_id"}},
      {"delivery_manual_current_checkpoint_state", {"source_order_id", "edge_order_id"}},
      {"delivery_intakes", {"delivery_order_id", "order_id"}},
      {"delivery_intake_events", {"id", "delivery_order_id"}},
      {"delivery_external_shipments", {"delivery_order_id", "shipment_key"}},
      {"delivery_external_fulfillment_facts", {"command_id", "delivery_order_id"}},
      {"system_delivery_order_creations", {"delivery_order_id", "order_id"}},
      {"delivery_external_line_bindings", {"delivery_order_id", "external_line_id", "local_line_id"}},
      {"financial_compensations", {"id", "order_id"}},
      {"financial_compensation_commands", {"command_id", "compensation_id"}},
      {"financial_compensation_completions", {"compensation_id", "final_operation_id"}},
  };
  auto it = kFields.find(table);
  return it == kFields.end() ? nullptr : &it->second;
}

const Json& AsJson(const void* row) { return *static_cast<const Json*>(row); }

// Folds three cases into null: not an object, key absent, and a JSON null value. The value readers
// below thus need a single check.
const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Each listed field must give non-empty text. A number such as 7 passes as "7", while null or a
// string of blanks fails.
bool archiveRowHasRequiredIdentity(std::string_view table, const Json& row) {
  const std::vector<std::string_view>* fields = IdentityFieldsOf(table);
  if (fields == nullptr) return false;
  for (std::string_view field : *fields) {
    if (archiveStringValue(&row, field).empty()) return false;
  }
  return true;
}

bool summaryRowPayloadPolicyPreserved(const Json& row) {
  // The mere presence of either key breaks the policy, even with a null value, because contains
  // looks at the key only.
  if (row.contains("payload_json") || row.contains("payload")) return false;
  return archiveStringValue(&row, "payload_policy") == kSummaryPolicy;
}

// Reads the records a manifest decodes into, taking the members each record defines and ignoring
// the others; a member of the wrong type fails.
template <class T>
Status LenientDecode(const Json& j, T& out, const std::string& path);

// Picks the decoding by the member's type: records and table lists recurse leniently, raw JSON
// lists keep each element as text, and the rest goes to the strict codec. A null leaves a record
// as it was but empties a list.
template <class M>
Status LenientMember(const Json& j, M& member, json::FieldFlags flags, const std::string& path) {
  if constexpr (json::JsonRecord<M>) {
    if (j.is_null()) return Ok();
    return LenientDecode(j, member, path);
  } else if constexpr (std::is_same_v<M, std::vector<ArchiveTableManifest>>) {
    member.clear();
    if (j.is_null()) return Ok();
    if (!j.is_array()) return Fail(Errorf("json: {} is not an array", path));
    for (const Json& element : j) {
      ArchiveTableManifest item;
      NORVA_TRY_VOID(LenientDecode(element, item, path));
      member.push_back(std::move(item));
    }
    return Ok();
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    // With this flag the elements may be of any JSON type; each is kept as its serialised text
    // instead of being required to be a string.
    if (flags & json::field_flags::kRawJSON) {
      member.clear();
      if (j.is_null()) return Ok();
      if (!j.is_array()) return Fail(Errorf("json: {} is not an array", path));
      for (const Json& element : j) member.push_back(json::Dump(element));
      return Ok();
    }
    return json::Codec<M>::Decode(j, member, path);
  } else {
    return json::Codec<M>::Decode(j, member, path);
  }
}

template <class T>
Status LenientDecode(const Json& j, T& out, const std::string& path) {
  if (!j.is_object()) return Fail(Errorf("json: {} is not an object", path.empty() ? "value" : path));
  Status status = Ok();
  std::apply(
      [&](const auto&... field) {
        (([&] {
           // The fold visits each field even after a failure, so this check keeps the first error
           // and leaves the later fields untouched.
           if (!status) return;
           auto it = j.find(field.name);
           // An absent member keeps whatever value the output already had, which for a fresh
           // record is its default.
           if (it == j.end()) return;
           status = LenientMember(*it, out.*(field.member), field.flags, path + "." + field.name);
         }()),
         ...);
      },
      json::detail::FieldsOf<T>());
  return status;
}

// Reads the file's lines: every byte read goes to on_bytes, every line (without its line feed and
// carriage return) to on_line, which answers true to stop. A line longer than the limit fails.
enum class ReadFailure { kNone, kMissing, kUnreadable };
struct LineReadError {
  ReadFailure kind = ReadFailure::kNone;
  std::string text;
};

template <class OnBytes, class OnLine>
LineReadError ReadLines(const std::string& path, OnBytes&& on_bytes, OnLine&& on_line) {
  // The descriptor is closed on each return path below by Fd.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    // Saved at once, because building the message may call functions that change errno.
    const int err = errno;
    return {err == ENOENT ? ReadFailure::kMissing : ReadFailure::kUnreadable, "open " + path + ": " + ErrnoText(err)};
  }
  std::string buffer(65536, '\0');
  std::string pending;
  bool stopped = false;
  auto emit = [&](std::string_view line) -> bool {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return on_line(line);
  };
  while (!stopped) {
    ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {ReadFailure::kUnreadable, "read " + path + ": " + ErrnoText(errno)};
    }
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    // Gets the raw chunk, line endings included, before it is split, so a hash fed from here
    // covers the file exactly. If on_line stops early, the bytes after the current chunk are never
    // seen, and such a hash is of no use.
    on_bytes(chunk);
    while (!chunk.empty() && !stopped) {
      const std::size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        // The limit applies to the part carried over plus the new part, before anything is
        // appended, so pending never grows past it. A line of exactly kMaxLineBytes still passes;
        // the carriage return counts, the line feed does not.
        if (pending.size() + chunk.size() > kMaxLineBytes) return {ReadFailure::kUnreadable, "archive line too long"};
        pending.append(chunk);
        break;
      }
      if (pending.size() + lf > kMaxLineBytes) return {ReadFailure::kUnreadable, "archive line too long"};
      // A line that lies wholly inside the chunk is passed on without a copy. One that spans
      // chunks is joined first: "ab" left over and "c\n" next are emitted as "abc". Either view is
      // valid only during the callback.
      if (pending.empty()) {
        stopped = emit(chunk.substr(0, lf));
      } else {
        pending.append(chunk.substr(0, lf));
        stopped = emit(pending);
        pending.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
  }
  // The last line may lack a line feed. It is passed on too, unless the callback has already asked
  // to stop.
  if (!stopped && !pending.empty()) emit(pending);
  return {};
}

struct DecodedLine {
  std::string table;
  Json row;
};
// One non-blank line as {"table": text, "row": object}; other members are ignored.
Result<DecodedLine> DecodeLine(std::string_view line) {
  NORVA_TRY(Json j, json::ParseWhole(line));
  if (!j.is_object()) return Fail(Error::New("json: cannot unmarshal " + std::string(json::TypeName(j)) + " into line"));
  // A missing or null table stays empty text and a missing or null row stays an empty object.
  // Neither fails the decoding; in verifyArchive such a line fails the identity check instead.
  DecodedLine out{"", Json::object()};
  if (auto it = j.find("table"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Error::New("json: cannot unmarshal " + std::string(json::TypeName(*it)) + " into field \"table\""));
    out.table = it->get<std::string>();
  }
  if (auto it = j.find("row"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Error::New("json: cannot unmarshal " + std::string(json::TypeName(*it)) + " into field \"row\""));
    out.row = std::move(*it);
  }
  return out;
}

// Adds a code only once and keeps the order of first appearance, so one problem found in two
// places is reported a single time.
void AppendCode(std::vector<std::string>& codes, std::string_view code) {
  for (const std::string& c : codes) {
    if (c == code) return;
  }
  codes.emplace_back(code);
}

}  // namespace

Result<std::string> AbsoluteArchiveDir(std::string_view archive_dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(archive_dir)), ec);
  if (ec) return Fail(Error::New(ec.message()));
  // Normalises by text alone: "/data/x/../arch/" becomes "/data/arch/", and the loop then drops
  // the trailing slash but leaves a lone "/" as it is.
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Given paths win over derived ones. With dir "/data", id "a1" and no paths, both files land under
// /data/a1. With a blank id, or a folder that cannot be made absolute, the trimmed inputs return
// unchanged and may be empty, so callers must handle that.
Paths archivePaths(std::string_view archive_dir, std::string_view archive_id, std::string_view archive_path,
                   std::string_view manifest_path) {
  Paths paths{std::string(TrimSpace(archive_path)), std::string(TrimSpace(manifest_path))};
  const std::string id(TrimSpace(archive_id));
  if (id.empty()) return paths;
  auto dir = AbsoluteArchiveDir(archive_dir);
  if (!dir) return paths;
  if (paths.Archive.empty()) paths.Archive = (fs::path(*dir) / id / kArchiveFileName).lexically_normal().string();
  if (paths.Manifest.empty()) paths.Manifest = (fs::path(*dir) / id / kManifestFileName).lexically_normal().string();
  return paths;
}

// Answers whether the path lies in the archive folder once links are resolved; any filesystem
// error counts as no. The folder itself is allowed.
bool archivePathAllowed(std::string_view archive_dir, std::string_view path) {
  std::error_code ec;
  auto dir = AbsoluteArchiveDir(archive_dir);
  if (!dir) return false;
  fs::path target = fs::absolute(fs::path(std::string(path)), ec);
  if (ec) return false;
  // Links resolved as far as the paths exist; what does not exist yet stays lexical.
  fs::path base = fs::weakly_canonical(fs::path(*dir), ec);
  if (ec) return false;
  fs::path resolved = fs::weakly_canonical(target, ec);
  if (ec) return false;
  // Compares whole path components, not text prefixes. With base /data/arch, /data/arch/a1/f gives
  // "a1/f" and passes, while /data/arch2/f gives "../arch2/f" and is refused, although the two
  // names start alike.
  fs::path rel = resolved.lexically_normal().lexically_relative(base.lexically_normal());
  if (rel.empty()) return false;
  if (rel == ".") return true;
  return *rel.begin() != "..";
}

// Returns a pointer into the passed counts, valid as long as they are, or null for a table without
// its own counter.
std::int64_t* CounterOf(ArchiveExportCounts& counts, std::string_view table) {
  for (const CounterField& field : kCounters) {
    if (field.table == table) return &(counts.*(field.member));
  }
  return nullptr;
}

ArchiveExportCounts archiveCountsFromTableCounts(const std::map<std::string, std::int64_t>& lines) {
  ArchiveExportCounts counts;
  for (const auto& [table, n] : lines) {
    // A table without a counter still adds to ArchivedRows below. With 2 orders and 3
    // fulfillments, ClosedOrders is 2 and ArchivedRows is 5.
    if (std::int64_t* counter = CounterOf(counts, table)) *counter += n;
    counts.ArchivedRows += n;
  }
  return counts;
}

bool archiveCountsEqual(const ArchiveExportCounts& a, const ArchiveExportCounts& b) {
  ArchiveExportCounts x = a, y = b;
  // Works on copies and zeroes these counters on both sides, so a difference in them alone does
  // not make the counts unequal. ArchivedRows is not zeroed.
  x.KitchenTickets = y.KitchenTickets = 0;
  x.KitchenTicketEvents = y.KitchenTicketEvents = 0;
  x.BlockingOutboxMessages = y.BlockingOutboxMessages = 0;
  return x == y;
}

// Lists each name in kManifestTables, with 0 rows when no line was written for it. Tables in the
// input that are not in that list get no entry.
std::vector<ArchiveTableManifest> archiveTableManifest(const std::map<std::string, std::int64_t>& lines) {
  std::vector<ArchiveTableManifest> tables;
  tables.reserve(kManifestTables.size());
  for (std::string_view name : kManifestTables) {
    auto it = lines.find(std::string(name));
    const bool summary = IsSummaryTable(name);
    // Summary tables state that no payload is included and name the policy as their content;
    // verifyArchive checks both again.
    tables.push_back(ArchiveTableManifest{.Name = std::string(name),
                                          .Rows = it == lines.end() ? 0 : it->second,
                                          .PayloadIncluded = !summary,
                                          .Content = summary ? kSummaryPolicy : "rows"});
  }
  return tables;
}

// Covers a writer dropped before Finish as well: the descriptor and the hash context are released,
// but the file stays on disk.
ArchiveWriter::~ArchiveWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (hash_ != nullptr) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(hash_));
}

// Must succeed before Add or Finish, as it sets up both the descriptor and the hash context. Since
// creation is exclusive, an existing file at the path is a failure.
Status ArchiveWriter::Open(const std::string& path) {
  auto opened = CreateExclusive(path);
  if (!opened) return Fail(Wrap("storage archive write", opened.error()));
  fd_ = *opened;
  auto* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  hash_ = md;
  buffer_.reserve(1 << 20);
  return Ok();
}

Status ArchiveWriter::Flush() {
  // Hashes the same buffer that is written next, so after successful flushes the digest matches
  // the bytes in the file. The buffer is cleared even when the write fails, so a failed flush
  // cannot be retried and the archive must be given up.
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(hash_), buffer_.data(), buffer_.size());
  Status s = WriteAll(fd_, buffer_);
  buffer_.clear();
  if (!s) return Fail(Wrap("storage archive encode", s.error()));
  return Ok();
}

// The row text goes in as it stands, without parsing, so it must be one JSON object with no line
// break inside; a break would split the record for the line reader. The table name is written as
// an escaped JSON string.
Status ArchiveWriter::Add(std::string_view table, std::string_view row) {
  if (fd_ < 0) return Fail(Error::New("storage archive encode: archive file is not open"));
  buffer_ += "{\"table\":";
  json::AppendStringText(buffer_, table);
  buffer_ += ",\"row\":";
  buffer_ += row.empty() ? std::string_view("{}") : row;
  buffer_ += "}\n";
  ++written_.Lines[std::string(table)];
  // Rows gather up to 1 MiB before a flush, so a write error may show only on a later Add or in
  // Finish. The buffer can pass that size by the length of the last row.
  if (buffer_.size() >= (1 << 20)) return Flush();
  return Ok();
}

// Call it once, after the last Add: it writes what is left in the buffer, finalises the digest and
// moves the counts out. Without it the tail of the archive never reaches the file.
Result<WrittenArchive> ArchiveWriter::Finish() {
  NORVA_TRY_VOID(Flush());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(hash_), digest, &n);
  written_.SHA256 = cryptotext::LowerHex(std::string_view(reinterpret_cast<const char*>(digest), n));
  ::close(fd_);
  // Keeps the destructor from closing the descriptor a second time and makes a later Add fail with
  // the not-open error.
  fd_ = -1;
  return std::move(written_);
}

Status writeManifest(const std::string& path, const ArchiveManifest& manifest) {
  auto opened = CreateExclusive(path);
  if (!opened) return Fail(Wrap("storage archive manifest write", opened.error()));
  Fd file{*opened};
  // Indents by two spaces and leaves non-ASCII text as it is. The replace handler swaps invalid
  // UTF-8 for the replacement character, where the default handler would throw.
  std::string text = json::Encode(manifest).dump(2, ' ', false, json::OrderedJson::error_handler_t::replace);
  // The same escapes as the archive lines: these characters only ever stand inside strings.
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') escaped += "\\u003c";
    else if (c == '>') escaped += "\\u003e";
    else if (c == '&') escaped += "\\u0026";
    else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      escaped += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      escaped += c;
    }
  }
  escaped += '\n';
  if (Status s = WriteAll(file.fd, escaped); !s) return Fail(Wrap("storage archive manifest encode", s.error()));
  return Ok();
}

Status MakeArchiveFolder(const std::string& archive_dir, const std::string& folder) {
  auto fail = [](const std::string& text) { return Fail(Error::New("storage archive export mkdir: " + text)); };
  // Folders are created first and checked afterwards, so the check also covers ones that existed
  // before the call.
  if (Status s = privatefs::CreateMissingDirs(folder, 0700); !s) return fail(s.error().message());
  // Neither the archive folder nor the archive's own may be a link or anything but a folder.
  for (const std::string& path : {archive_dir, folder}) {
    if (!privatefs::Default().IsRealDir(path)) return fail(path + " is not a real folder");
  }
  return Ok();
}

// Strings come back trimmed, other values as their JSON text, so true gives "true" and 7 gives
// "7". Missing and null both give empty text, which callers take as not set.
std::string archiveStringValue(const void* row, std::string_view key) {
  const Json* v = Member(AsJson(row), key);
  if (v == nullptr) return "";
  if (v->is_string()) return std::string(TrimSpace(v->get_ref<const std::string&>()));
  return json::Dump(*v);
}

// Falls back to 0 for anything that is not a number, so the caller cannot tell a stored 0 from an
// unusable value.
std::int64_t archiveInt64Value(const void* row, std::string_view key) {
  const Json* v = Member(AsJson(row), key);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) return static_cast<std::int64_t>(v->get<std::uint64_t>());
  // The cast drops the fraction, so 12.9 becomes 12 and -1.5 becomes -1.
  if (v->is_number_float()) return static_cast<std::int64_t>(v->get<double>());
  if (v->is_string()) {
    std::string_view text = TrimSpace(v->get_ref<const std::string&>());
    std::int64_t out = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole trimmed text must be a number: " 42 " gives 42, while "42x", "4.5" and an
    // out-of-range value give 0.
    if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
    return out;
  }
  return 0;
}

// Gives the text of a JSON object in all cases. A snapshot stored as a string is parsed and
// written out again, so the string {"a": 1} and the same object give equal text; an array, a
// number or unparsable text becomes {}.
std::string archiveSnapshotValue(const void* row) {
  const Json* v = Member(AsJson(row), "snapshot");
  if (v == nullptr) return "{}";
  if (v->is_object()) return json::Dump(*v);
  if (v->is_string()) {
    auto parsed = json::ParseWhole(v->get_ref<const std::string&>());
    if (parsed && parsed->is_object()) return json::Dump(*parsed);
  }
  return "{}";
}

std::string archiveRowText(const void* row) { return json::Dump(AsJson(row)); }

// Tests presence only: a non-blank string counts without being parsed, and so does any other value
// that is not null.
bool archiveRowHasSnapshotPayload(const void* row) {
  const Json* v = Member(AsJson(row), "snapshot");
  if (v == nullptr) return false;
  if (v->is_string()) return !TrimSpace(v->get_ref<const std::string&>()).empty();
  return true;
}

// Each flag must be true. verifyArchive returns early when the manifest or archive cannot be read,
// so flags it has not reached keep their defaults.
bool archiveApplyVerificationReady(const ArchiveVerificationSummary& s) {
  return s.ArchiveExists && s.ManifestExists && s.ManifestVersionMatched && s.SHA256Matched &&
         s.CountsMatchedManifest && s.SnapshotPayloadPresent && s.IdentityFieldsPresent && s.BusinessDateConsistent &&
         s.RuntimeRowsNotDeleted && s.PayloadPolicyPreserved;
}

// Calls the visitor for each non-blank line in file order until it returns true, which ends the
// scan with success. Lines before a malformed one have already been visited when the error
// returns, so the visitor's work may need undoing.
Status scanArchiveJSONL(const std::string& path, const Visitor& visit) {
  std::optional<Error> decode_error;
  LineReadError read = ReadLines(
      path, [](std::string_view) {},
      [&](std::string_view line) -> bool {
        if (TrimSpace(line).empty()) return false;
        auto decoded = DecodeLine(line);
        if (!decoded) {
          decode_error = decoded.error();
          return true;
        }
        // The row lives only for this call; a visitor that needs it later must copy it.
        return visit(decoded->table, &decoded->row);
      });
  if (read.kind != ReadFailure::kNone) return Fail(Error::New(read.text));
  if (decode_error) return Fail(*decode_error);
  return Ok();
}

// Checks run from cheap to costly, and the function returns at the first step that leaves nothing
// further to compare. Problems that do not block later checks only add a code. Callers should read
// both the codes and the summary flags.
Verification verifyArchive(std::string_view archive_dir, std::string_view archive_path_in,
                           std::string_view manifest_path_in) {
  Verification v;
  std::string archive_path(TrimSpace(archive_path_in));
  const std::string manifest_path(TrimSpace(manifest_path_in));
  v.Summary.ArchivePath = archive_path;
  v.Summary.ManifestPath = manifest_path;
  auto code = [&](std::string_view c) { AppendCode(v.Codes, c); };

  if (manifest_path.empty()) {
    code("archive_manifest_missing");
    return v;
  }
  // Checked before the file is opened, so a path outside the folder is never read. Both codes are
  // set because the archive itself is not examined either.
  if (!archivePathAllowed(archive_dir, manifest_path)) {
    code("archive_manifest_outside_archive_dir");
    code("archive_path_outside_archive_dir");
    return v;
  }
  // The manifest: read whole, bounded like an archive line.
  std::string text;
  {
    Fd file{::open(manifest_path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
      code(errno == ENOENT ? "archive_manifest_missing" : "archive_manifest_unreadable");
      return v;
    }
    // Set once the file opens, so it stays true when the content turns out to be unreadable or
    // invalid.
    v.Summary.ManifestExists = true;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(file.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // The error test comes first, so a negative count is never converted to a size. A manifest
      // of exactly kMaxLineBytes is still accepted.
      if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxLineBytes) {
        code("archive_manifest_unreadable");
        return v;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ArchiveManifest manifest;
  {
    auto parsed = json::ParseWhole(text);
    if (!parsed || !LenientDecode(*parsed, manifest, "")) {
      code("archive_manifest_invalid");
      return v;
    }
  }
  v.Manifest = manifest;
  v.Summary.ArchiveSHA256 = manifest.SHA256;
  v.Summary.ManifestVersionMatched = manifest.Version == kManifestVersion;
  if (!v.Summary.ManifestVersionMatched) code("archive_manifest_version_mismatch");
  v.Summary.RuntimeRowsNotDeleted = !manifest.RuntimeRowsDeleted;
  if (manifest.RuntimeRowsDeleted) code("archive_runtime_rows_deleted_true");
  // Only the two summary tables are held to the policy. The manifest's claim is checked here and
  // the actual rows during the pass below; either can clear the flag, and AppendCode keeps the
  // code from appearing twice.
  for (const ArchiveTableManifest& table : manifest.Tables) {
    if (IsSummaryTable(table.Name) && (table.PayloadIncluded || table.Content != kSummaryPolicy)) {
      v.Summary.PayloadPolicyPreserved = false;
      code("archive_sensitive_payload_policy_violation");
    }
  }
  // The manifest supplies the archive path when the caller gave none. If both exist and differ,
  // the caller's path is used and the mismatch is recorded; the comparison is by exact text, so
  // two spellings of one path differ.
  if (archive_path.empty()) {
    archive_path = manifest.ArchivePath;
  } else if (!manifest.ArchivePath.empty() && archive_path != manifest.ArchivePath) {
    code("archive_path_manifest_mismatch");
  }
  v.Summary.ArchivePath = archive_path;
  if (archive_path.empty()) {
    code("archive_missing");
    return v;
  }
  // Applied after the choice above, so a path taken from the manifest is held to the archive
  // folder as well.
  if (!archivePathAllowed(archive_dir, archive_path)) {
    code("archive_path_outside_archive_dir");
    return v;
  }

  // One pass over the file: hash, counts, identities, snapshots, payload policy, business dates.
  Hasher hash;
  std::map<std::string, std::int64_t> lines;
  bool identity = true, snapshot = true, policy = true, dates = true;
  std::string oldest, newest;
  std::optional<Error> malformed;
  const std::string& cutoff = manifest.CutoffBusinessDateLocal;
  // The bytes callback feeds the hash and the line callback the row checks. The line callback
  // stops only at a malformed line, and that case returns before the hash is used, so a digest
  // that gets compared covers the whole file.
  LineReadError read = ReadLines(
      archive_path, [&](std::string_view bytes) { hash.Update(bytes); },
      [&](std::string_view line) -> bool {
        if (TrimSpace(line).empty()) return false;
        auto decoded = DecodeLine(line);
        if (!decoded) {
          malformed = Wrap("archive jsonl malformed", decoded.error());
          return true;
        }
        const std::string& table = decoded->table;
        // Blank lines have already been skipped: they count towards the hash but not towards the
        // rows.
        ++lines[table];
        if (identity && !archiveRowHasRequiredIdentity(table, decoded->row)) identity = false;
        if ((table == "checks" || table == "prechecks") && !archiveRowHasSnapshotPayload(&decoded->row)) snapshot = false;
        if (IsSummaryTable(table) && !summaryRowPayloadPolicyPreserved(decoded->row)) policy = false;
        if (table == "checks") {
          const std::string date = archiveStringValue(&decoded->row, "business_date_local");
          if (!date.empty()) {
            // Dates are compared as text, which matches calendar order for year-month-day values.
            // The cutoff is exclusive: with 2024-05-01, a check dated 2024-04-30 passes and one
            // dated 2024-05-01 does not. Checks without a date are left out of the range.
            if (oldest.empty() || date < oldest) oldest = date;
            if (newest.empty() || date > newest) newest = date;
            if (!cutoff.empty() && !(date < cutoff)) dates = false;
          }
        }
        return false;
      });
  if (read.kind == ReadFailure::kMissing) {
    code("archive_missing");
    return v;
  }
  // Comes before the unreadable case and returns without filling in counts or hash, since the pass
  // ended part way.
  if (malformed) {
    code("archive_jsonl_malformed");
    return v;
  }
  if (read.kind == ReadFailure::kUnreadable) {
    code("archive_unreadable");
    return v;
  }
  ArchiveVerificationSummary& s = v.Summary;
  // Reached only after a complete pass, so the values below describe the whole file.
  s.ArchiveExists = true;
  s.Counts = archiveCountsFromTableCounts(lines);
  s.BusinessDateRange = {oldest, newest};
  s.ComputedSHA256 = hash.Hex();
  s.SHA256Matched = s.ComputedSHA256 == manifest.SHA256;
  s.CountsMatchedManifest = archiveCountsEqual(s.Counts, manifest.Counts);
  s.SnapshotPayloadPresent = snapshot;
  s.IdentityFieldsPresent = identity;
  // The range found in the rows must equal the manifest's at both ends. With no dated checks both
  // ends are empty text, and the manifest must then have them empty too.
  s.BusinessDateConsistent =
      dates && oldest == manifest.BusinessDateRange.Oldest && newest == manifest.BusinessDateRange.Newest;
  // Only ever clears the flag, so a violation already found in the manifest is kept when the rows
  // are in order.
  if (!policy) s.PayloadPolicyPreserved = false;
  if (!s.SHA256Matched) code("archive_sha_mismatch");
  if (!s.CountsMatchedManifest) code("archive_manifest_counts_mismatch");
  if (!s.SnapshotPayloadPresent) code("archive_snapshot_payload_missing");
  if (!s.IdentityFieldsPresent) code("archive_identity_fields_missing");
  if (!s.BusinessDateConsistent) code("archive_business_date_range_mismatch");
  if (!s.PayloadPolicyPreserved) code("archive_sensitive_payload_policy_violation");
  return v;
}

}  // namespace norva::storage::archive
