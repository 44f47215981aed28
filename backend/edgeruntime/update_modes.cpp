/*
 * Puts the accepted component name, the signature check and the clock in front of the edgeupdate
 * and releasecompat functions that check the input and write the output. The verify modes refuse a
 * component other than kUpdateComponent before they read any input. The normal command mode is the
 * timed one called with the current time. Recovery instead holds the whole frame in memory, takes
 * the issue time out of it, and has the same bytes verified at that time.
 */
#include "backend/edgeruntime/update_modes.h"

#include <istream>
#include <optional>
#include <ostream>
#include <sstream>

#include "common/contracts/edgeupdate/edgeupdate.h"
#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/json/codec.h"
#include "common/platform/json/raw_json.h"
#include "common/platform/json/strict_json.h"
#include "common/platform/releasecompat/releasecompat.h"
#include "common/platform/sigstoreverify/sigstoreverify.h"

namespace norva::edgeruntime {

namespace update_modes {

Error CommandInvalid() { return Error::New(edgeupdate::kErrCommandInvalidText); }

edgeupdate::SignatureVerifier BuiltinVerifier() {
  return [](const Context& ctx, std::string_view bundle, std::string_view digest) {
    return sigstoreverify::VerifySHA256(ctx, bundle, digest);
  };
}

Time WallClockNow() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

// The command's issue time, read leniently: the frame's "command" member (strictly a Signed), then the
// payload's "issued_at" member; the zero time when the payload has none or it is not a timestamp.
Result<Time> LenientIssuedAt(std::string_view frame) {
  Result<std::vector<json::RawMember>> members = json::RawObjectMembers(frame);
  if (!members) return Fail(CommandInvalid());
  const std::string_view command = json::RawMemberValue(*members, "command");
  if (command.empty()) return Fail(CommandInvalid());
  NORVA_TRY(edgeupdate::Signed signed_command, edgeupdate::UnmarshalSigned(command));
  Result<std::vector<json::RawMember>> payload = json::RawObjectMembers(signed_command.Payload);
  // From here on a fault in the payload gives the zero time instead of an error; nothing is
  // accepted by that, since VerifyFrame still has to pass the same bytes.
  if (!payload) return Time{};
  const std::string_view issued = json::RawMemberValue(*payload, "issued_at");
  if (issued.empty()) return Time{};
  Result<json::Json> value = json::ParseWhole(issued);
  if (!value || !value->is_string()) return Time{};
  Result<Time> t = ParseRFC3339(value->get<std::string>());
  return t ? *t : Time{};
}

// Returns nothing when reading fails or the input is longer than max; an empty input gives an
// empty string.
std::optional<std::string> ReadAll(std::istream& in, std::size_t max) {
  std::string data;
  char buffer[65536];
  while (data.size() <= max) {
    // Asks for up to one byte more than max, so that an input too long can be told from one that
    // just fits. With max 100000 the reads ask for 65536 and then 34465 bytes; a total of 100001
    // is refused.
    in.read(buffer, static_cast<std::streamsize>(std::min(sizeof buffer, max + 1 - data.size())));
    if (in.gcount() > 0) data.append(buffer, static_cast<std::size_t>(in.gcount()));
    // The last, short read sets the fail state too, so its bytes are appended before this check.
    if (!in) break;
  }
  if (in.bad() || data.size() > max) return std::nullopt;
  return data;
}

}  // namespace update_modes

Status WriteReleaseInfo(std::ostream& out) {
  return releasecompat::WriteInfo(out, kComponentVersion, kReleaseInfoProtocol);
}

Status VerifyUpdateRelease(const Context& ctx, std::istream& in, std::ostream& out, std::string_view component) {
  // The release mode has its own error text, unlike the command modes.
  if (component != kUpdateComponent) return Fail(Error::New(edgeupdate::kErrReleaseInvalidText));
  return edgeupdate::VerifyRelease(ctx, in, out, component, update_modes::BuiltinVerifier());
}

Status WriteVerifiedUpdateCommandAt(const Context& ctx, std::istream& in, std::ostream& out, Time now,
                                    std::string_view deployment_id, std::string_view node_device_id,
                                    std::string_view component) {
  if (component != kUpdateComponent) return Fail(update_modes::CommandInvalid());
  return edgeupdate::VerifyFrame(ctx, in, out, now, deployment_id, node_device_id, component,
                                 update_modes::BuiltinVerifier());
}

Status WriteVerifiedUpdateCommand(const Context& ctx, std::istream& in, std::ostream& out,
                                  std::string_view deployment_id, std::string_view node_device_id,
                                  std::string_view component) {
  return WriteVerifiedUpdateCommandAt(ctx, in, out, update_modes::WallClockNow(), deployment_id, node_device_id,
                                      component);
}

Status writeVerifiedUpdateCommandRecovery(const Context& ctx, std::istream& in, std::ostream& out,
                                          std::string_view deployment_id, std::string_view node_device_id,
                                          std::string_view component) {
  if (component != kUpdateComponent) return Fail(update_modes::CommandInvalid());
  std::optional<std::string> frame = update_modes::ReadAll(in, edgeupdate::kMaxCommandFrameBytes);
  if (!frame) return Fail(update_modes::CommandInvalid());
  // This time is read before any signature is checked; it only sets the moment at which
  // VerifyFrame judges the frame.
  NORVA_TRY(Time issued_at, update_modes::LenientIssuedAt(*frame));
  // ReadAll has used up the input, so verification gets a new stream over the same bytes.
  std::istringstream again(*frame);
  return edgeupdate::VerifyFrame(ctx, again, out, issued_at, deployment_id, node_device_id, component,
                                 update_modes::BuiltinVerifier());
}

}  // namespace norva::edgeruntime
