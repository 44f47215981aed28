#pragma once
// The command audit log: one structured record when an operation is asked for and one when it ends,
// written through the process-wide default logger with the twelve standard identity and data fields
// (backend/platform/logging LogData), then the caller's attributes.
//
//   AuditAttempt(ctx, audit, "outbox list requested", {{"limit", limit}});
//   ...
//   AuditOutcome(ctx, audit, "outbox list completed", rows, {{"message_count", n}});
//
// Messages follow one convention: "<subject> requested" for the attempt; "<subject> denied" with the
// refusal of the operator-session check; "<subject> rejected" when the command's own input checks
// refuse; "<subject> completed" (or, for a few reads, "failed") at the end, with the error or none.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/base/context.h"
#include "common/platform/base/error.h"
#include "common/platform/base/result.h"

namespace norva::shared {

// One audited operation, built by each service method from a fixed template and the command's
// metadata.
struct Audit {
  std::string Operation;      // "edge.outbox"
  std::string Action;         // "outbox.list"
  std::string DataObject;     // "outbox_message"
  std::string DataObjectID;   // the id of the data, where one is known
  std::string DataDirection;  // "read" or "write"
  CommandMeta Meta;
};

// Result "attempt" at DEBUG: a command is asked for.
void AuditAttempt(const Context& ctx, const Audit& audit, std::string_view msg, std::vector<logging::Attr> attrs = {});
// Result "attempt" at TRACE: a frequent or worker operation is asked for.
void AuditTrace(const Context& ctx, const Audit& audit, std::string_view msg, std::vector<logging::Attr> attrs = {});
// Result "success" at DEBUG.
void AuditSuccess(const Context& ctx, const Audit& audit, std::string_view msg, std::vector<logging::Attr> attrs = {});
// Result "success" at INFO: a lifecycle step an operator should see at the default level.
void AuditLifecycle(const Context& ctx, const Audit& audit, std::string_view msg,
                    std::vector<logging::Attr> attrs = {});

// The end of an operation: without an error as AuditSuccess; with one, the failure record: result
// "rejected" at WARN for a client error, "failed" at ERROR otherwise (by the HTTP classification),
// error_code the classified code and, after the caller's attributes, "reason": the error's message on
// one line, at most 512 code points followed by "...".
void AuditOutcome(const Context& ctx, const Audit& audit, std::string_view msg, const std::optional<Error>& err,
                  std::vector<logging::Attr> attrs = {});
// As AuditOutcome, but success is written as AuditLifecycle.
void AuditLifecycleOutcome(const Context& ctx, const Audit& audit, std::string_view msg,
                           const std::optional<Error>& err, std::vector<logging::Attr> attrs = {});

// The same, taking the operation's Result or Status.
template <class T>
void AuditOutcome(const Context& ctx, const Audit& audit, std::string_view msg, const Result<T>& result,
                  std::vector<logging::Attr> attrs = {}) {
  AuditOutcome(ctx, audit, msg, result ? std::nullopt : std::optional<Error>(result.error()), std::move(attrs));
}
template <class T>
void AuditLifecycleOutcome(const Context& ctx, const Audit& audit, std::string_view msg, const Result<T>& result,
                           std::vector<logging::Attr> attrs = {}) {
  AuditLifecycleOutcome(ctx, audit, msg, result ? std::nullopt : std::optional<Error>(result.error()),
                        std::move(attrs));
}

}  // namespace norva::shared
