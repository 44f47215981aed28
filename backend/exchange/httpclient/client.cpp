/*
 * Posts outbox rows and exchange requests to the cloud over HTTP and turns each answer into
 * verdicts or into an error whose class tells the caller whether a repeat can help. The three
 * calls share one endpoint: Send uses it as it stands, while SendBatch and Exchange add their own
 * suffix, and each checks the address before a request goes out. Errors left plain count as
 * transient, those built with NewNonRetryableError as final, and Exchange also reports
 * kErrEdgeUpdateRequired. The order of checks on an answer matters, because the first one that
 * fails decides the class.
 */
#include "backend/exchange/httpclient/client.h"

#include <fmt/format.h>

#include "backend/exchange/domain/sync_exchange_json.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/platform/json/raw_json.h"

namespace norva::exchange::httpclient {

namespace client {

constexpr std::string_view kBatchSuffix = "/batch";
constexpr std::string_view kExchangeSuffix = "/api/v1/sync/exchange";

std::string WithSuffix(std::string_view endpoint, std::string_view suffix) {
  std::string base(TrimRight(TrimSpace(endpoint), '/'));
  if (!std::string_view(base).ends_with(suffix)) base += suffix;
  return base;
}

bool Successful(long status) { return status >= 200 && status <= 299; }
// Statuses that are neither successful nor transient, such as 404 or a 302, are treated as final
// by the callers; Exchange takes 426 out before it gets that far.
bool TransientStatus(long status) { return status == 429 || status >= 500; }

httpcall::HeaderList JSONHeaders() { return {{"Content-Type", "application/json"}}; }

// The "event_id" of a stored envelope.
Result<std::string> EnvelopeEventID(std::string_view payload) {
  auto parsed = json::ParseWhole(payload);
  if (!parsed) return Fail(Wrap("outbox payload is not a valid SyncEnvelope", parsed.error()));
  if (!parsed->is_object()) {
    return Fail(Wrap("outbox payload is not a valid SyncEnvelope", Errorf("json: cannot unmarshal {} into value",
                                                                          json::TypeName(*parsed))));
  }
  auto it = parsed->find("event_id");
  // An envelope without an id is valid here and yields "", which then matches only a blank
  // acknowledged id.
  if (it == parsed->end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Fail(Wrap("outbox payload is not a valid SyncEnvelope",
                     Error::New("json: cannot unmarshal event_id into a string")));
  }
  return it->get<std::string>();
}

// A text member of an acknowledgement object ("" when absent or null), or the decoding error.
Result<std::string> AckText(const json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Errorf("json: cannot unmarshal {} into field \"{}\" of type string",
                                           json::TypeName(*it), key));
  return it->get<std::string>();
}

// Keeps an absent or null "ack" (present is false) apart from an object whose members are empty;
// SendBatch accepts a row only when the object is there.
struct AckPayload {
  bool present = false;
  std::string status;
  std::string event_id;
};

Result<AckPayload> AckOf(const json::Json& item) {
  AckPayload ack;
  auto it = item.find("ack");
  if (it == item.end() || it->is_null()) return ack;
  if (!it->is_object()) return Fail(Errorf("json: cannot unmarshal {} into field \"ack\"", json::TypeName(*it)));
  ack.present = true;
  NORVA_TRY(ack.status, AckText(*it, "status"));
  NORVA_TRY(ack.event_id, AckText(*it, "event_id"));
  return ack;
}

// A blank acknowledged id passes; any other must equal the envelope's byte for byte.
Status ValidateAckEventID(std::string_view payload, std::string_view acked) {
  // The envelope is read before the blank check, so an unreadable payload fails even when the
  // cloud acknowledged no id.
  NORVA_TRY(std::string own, EnvelopeEventID(payload));
  if (TrimSpace(acked).empty()) return Ok();
  if (acked != own) {
    return Fail(Errorf("cloud ack event_id {} does not match outbox event_id {}", Quote(acked), Quote(own)));
  }
  return Ok();
}

// The answer's body becomes part of the message, trimmed, as in "cloud receiver returned HTTP 503:
// busy". SendBatch also uses this text as the reason of rejected rows.
Error ReceiverStatus(long status, std::string_view body) {
  return Errorf("cloud receiver returned HTTP {}: {}", status, TrimSpace(body));
}

// The one value of a header that must occur exactly once; empty otherwise.
std::string SingleHeader(const httpcall::HeaderList& headers, std::string_view name) {
  std::string value;
  int seen = 0;
  // Names are compared without regard to ASCII case. A repeated header counts as none, even when
  // both values agree, so an ambiguous answer cannot pick a value by its position.
  for (const auto& [n, v] : headers) {
    if (ToLowerASCII(n) == ToLowerASCII(name)) {
      ++seen;
      value = v;
    }
  }
  return seen == 1 ? value : std::string();
}

}  // namespace client

// A null client leaves the default in place, since the calls use config_.HTTP without testing it.
Option WithHTTPClient(std::shared_ptr<httpcall::Client> http) {
  return [http = std::move(http)](ClientConfig& c) {
    if (http) c.HTTP = http;
  };
}

// Unlike the other two options this one stores an empty function as well; Exchange tests for it
// before the call.
Option WithUpdateSignal(UpdateSignal signal) {
  return [signal = std::move(signal)](ClientConfig& c) { c.OnUpdateSignal = signal; };
}

Option WithReleaseIdentity(ReleaseIdentitySource source) {
  return [source = std::move(source)](ClientConfig& c) {
    if (source) c.ReleaseIdentity = source;
  };
}

Client::Client(std::string endpoint, std::vector<Option> options) : endpoint_(TrimSpace(endpoint)) {
  // The default: 10 s overall, no proxy at all (not even from the environment), https only.
  config_.HTTP = std::make_shared<httpcall::Client>(httpcall::Options{.Timeout = httpcall::kDefaultTimeout});
  // Defaults are set before the options run, so an option can replace them, and of two options for
  // the same member the later one wins.
  config_.ReleaseIdentity = releasecompat::CurrentIdentity;
  for (const Option& option : options) {
    if (option) option(config_);
  }
}

std::shared_ptr<Client> NewClient(std::string endpoint, std::vector<Option> options) {
  return std::make_shared<Client>(std::move(endpoint), std::move(options));
}

std::string Client::batchEndpoint() const { return client::WithSuffix(endpoint_, client::kBatchSuffix); }
std::string Client::exchangeEndpoint() const { return client::WithSuffix(endpoint_, client::kExchangeSuffix); }

// Gives the reason an address cannot be used, or nothing when it can. The check takes the final
// address, and plain http passes only if the HTTP client's own options allow it.
std::optional<Error> Client::unusable(std::string_view url) const {
  if (endpoint_.empty()) return Error::New("cloud sync endpoint is not configured");
  if (!httpcall::SchemeAllowed(url, config_.HTTP->options().AllowInsecureHTTP)) {
    return Error::New("cloud sync endpoint must use https");
  }
  return std::nullopt;
}

Status Client::Send(const Context& ctx, const OutboxMessage& row) {
  // Single rows go to the endpoint itself, with no suffix added.
  if (auto refused = unusable(endpoint_)) return Fail(*refused);
  httpcall::Request request{.Method = "POST",
                            .URL = endpoint_,
                            .Headers = client::JSONHeaders(),
                            .Body = row.PayloadJSON,
                            .BodyLimit = kSingleAckLimit};
  // A failure of the call itself is returned unchanged and so keeps whatever class it came with.
  NORVA_TRY(httpcall::Response response, config_.HTTP->Do(ctx, request));
  // Beyond the cap, and a body that did not arrive whole, are ignored.
  const std::string_view body = std::string_view(response.Body).substr(0, kSingleAckLimit);
  if (!client::Successful(response.Status)) {
    Error err = client::ReceiverStatus(response.Status, body);
    if (client::TransientStatus(response.Status)) return Fail(err);
    return Fail(NewNonRetryableError(err.message()));
  }
  // The row's own payload is read only after a successful status, so a refusal by the cloud is
  // reported ahead of a bad envelope. From here on each failure is final: the cloud has answered,
  // and the verdict or its form is wrong.
  auto envelope_event = client::EnvelopeEventID(row.PayloadJSON);
  if (!envelope_event) return Fail(NewNonRetryableError(envelope_event.error().message()));
  auto ack = json::ParseWhole(body);
  if (!ack) return Fail(NewNonRetryableError(Wrap("cloud ack is not valid JSON", ack.error()).message()));
  if (!ack->is_object()) {
    return Fail(NewNonRetryableError(
        fmt::format("cloud ack is not valid JSON: json: cannot unmarshal {} into value", json::TypeName(*ack))));
  }
  auto status = client::AckText(*ack, "status");
  auto event_id = client::AckText(*ack, "event_id");
  if (!status || !event_id) {
    return Fail(NewNonRetryableError(Wrap("cloud ack is not valid JSON", !status ? status.error() : event_id.error())
                                         .message()));
  }
  // The comparison is exact, so "Accepted" or a missing status fails; SendBatch is more lenient
  // with the status of an item.
  if (*status != kBatchAccepted) {
    return Fail(NewNonRetryableError(fmt::format("cloud ack status {} is not accepted", Quote(*status))));
  }
  // Only the blank test trims. An id of " ev-1" is compared with its space and does not match
  // "ev-1".
  if (!TrimSpace(*event_id).empty() && *event_id != *envelope_event) {
    return Fail(NewNonRetryableError(fmt::format("cloud ack event_id {} does not match outbox event_id {}",
                                                 Quote(*event_id), Quote(*envelope_event))));
  }
  return Ok();
}

Result<std::vector<BatchSendResult>> Client::SendBatch(const Context& ctx, const std::vector<OutboxMessage>& rows) {
  // A missing endpoint is an error even for an empty batch; the https check comes after the early
  // return and so applies only when there are rows to send. The dereference holds because unusable
  // always gives an error for an empty endpoint.
  if (endpoint_.empty()) return Fail(*unusable(endpoint_));
  if (rows.empty()) return std::vector<BatchSendResult>{};
  const std::string url = batchEndpoint();
  if (auto refused = unusable(url)) return Fail(*refused);

  // The body is put together by hand from compacted payloads. The position of a row in this list
  // is the index by which the answer refers to it, so the order must stay that of rows.
  std::string body = "{\"items\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // One payload that is not JSON fails the whole batch before anything is sent, and as a final
    // error.
    auto compact = json::CompactJSON(rows[i].PayloadJSON);
    if (!compact) {
      return Fail(NewNonRetryableError(fmt::format("cloud batch request is not valid JSON: {}", compact.error().message())));
    }
    if (i > 0) body += ',';
    body += *compact;
  }
  body += "]}";

  NORVA_TRY(httpcall::Response response,
            config_.HTTP->Do(ctx, httpcall::Request{.Method = "POST",
                                                    .URL = url,
                                                    .Headers = client::JSONHeaders(),
                                                    .Body = std::move(body),
                                                    .BodyLimit = kBatchAckLimit}));
  const std::string_view answer = std::string_view(response.Body).substr(0, kBatchAckLimit);
  std::vector<BatchSendResult> results;
  // A transient status fails the call as a whole and gives no row a verdict, so it must be tested
  // before the branch that rejects the rows.
  if (client::TransientStatus(response.Status)) return Fail(client::ReceiverStatus(response.Status, answer));
  if (!client::Successful(response.Status)) {
    // Refused as a whole: every row is rejected with the HTTP message, and that is no error.
    const std::string reason = client::ReceiverStatus(response.Status, answer).message();
    for (const OutboxMessage& row : rows) results.push_back({row.ID, kBatchRejected, reason});
    return results;
  }

  auto ack = json::ParseWhole(answer);
  // Left without the non-retryable payload, unlike the same failure in Send: an unreadable batch
  // answer says nothing about the single rows.
  auto undecodable = [](const Error& cause) { return Fail(Wrap("cloud batch ack is not valid JSON", cause)); };
  if (!ack) return undecodable(ack.error());
  if (!ack->is_object()) return undecodable(Errorf("json: cannot unmarshal {} into value", json::TypeName(*ack)));
  // Missing or null items count as an empty list, which gives an empty result and no error.
  json::Json items = json::Json::array();
  if (auto it = ack->find("items"); it != ack->end() && !it->is_null()) {
    if (!it->is_array()) return undecodable(Error::New("json: cannot unmarshal items into an array"));
    items = *it;
  }
  // The overall status is checked for its type only; the verdicts come from the items.
  if (auto it = ack->find("status"); it != ack->end() && !it->is_null() && !it->is_string()) {
    return undecodable(Error::New("json: cannot unmarshal status into a string"));
  }
  // Items may come in any order, and a row the answer does not mention gets no entry, so callers
  // must match results by OutboxID and not by position.
  for (const json::Json& item : items) {
    if (!item.is_object()) return undecodable(Errorf("json: cannot unmarshal {} into an item", json::TypeName(item)));
    auto index_it = item.find("index");
    // An absent or null index counts as 0, the first row.
    std::int64_t index = 0;
    if (index_it != item.end() && !index_it->is_null()) {
      if (!index_it->is_number_integer()) return undecodable(Error::New("json: cannot unmarshal index into an integer"));
      index = index_it->get<std::int64_t>();
    }
    auto status = client::AckText(item, "status");
    auto error_text = client::AckText(item, "error");
    auto error_code = client::AckText(item, "error_code");
    auto ack_payload = client::AckOf(item);
    // The members are checked before the range of the index, so a malformed item fails the whole
    // answer even if its index points to no row. A well-formed item outside the range is merely
    // skipped: with three rows, indexes -1 and 3 are ignored.
    if (!status) return undecodable(status.error());
    if (!error_text) return undecodable(error_text.error());
    if (!error_code) return undecodable(error_code.error());
    if (!ack_payload) return undecodable(ack_payload.error());
    if (index < 0 || index >= static_cast<std::int64_t>(rows.size())) continue;
    const OutboxMessage& row = rows[static_cast<std::size_t>(index)];
    const std::string verdict = ToLowerASCII(TrimSpace(*status));
    const std::string reason(TrimSpace(*error_text));
    // Retryable is the starting verdict, so the branches below that set only a reason leave the
    // row to be sent again; this covers unknown statuses too.
    BatchSendResult result{row.ID, kBatchRetryable, ""};
    if (verdict == kBatchAccepted) {
      // Acceptance must be stated twice. The item's status is trimmed and lowercased, so "
      // Accepted " counts, but the status inside "ack" must be exactly "accepted"; otherwise the
      // row stays retryable.
      if (ack_payload->present && ack_payload->status == kBatchAccepted) {
        // A mismatched id, or an envelope whose id cannot be read, turns an accepted item into a
        // rejected row.
        if (Status matched = client::ValidateAckEventID(row.PayloadJSON, ack_payload->event_id); !matched) {
          result = {row.ID, kBatchRejected, matched.error().message()};
        } else {
          result = {row.ID, kBatchAccepted, ""};
        }
      } else {
        result.Reason = "cloud batch ack item has invalid accepted payload";
      }
    } else if (verdict == kBatchRejected) {
      result = {row.ID, kBatchRejected, reason.empty() ? "cloud batch item rejected" : reason};
    } else if (verdict == kBatchRetryable) {
      result.Reason = reason.empty() ? "cloud batch item failed with retryable status" : reason;
    } else {
      result.Reason = "cloud batch item status is unknown";
    }
    results.push_back(std::move(result));
  }
  return results;
}

Result<SyncExchangeResponse> Client::Exchange(const Context& ctx, const SyncExchangeRequest& request) {
  if (endpoint_.empty()) return Fail(*unusable(endpoint_));
  const std::string url = exchangeEndpoint();
  if (auto refused = unusable(url)) return Fail(*refused);

  auto body = EncodeSyncExchangeRequest(request);
  if (!body) {
    return Fail(NewNonRetryableError(fmt::format("cloud exchange request is not valid JSON: {}", body.error().message())));
  }
  // Measured on the encoded body, before the request is sent; a body of exactly kRequestLimit
  // bytes is refused too.
  if (body->size() >= kRequestLimit) return Fail(NewNonRetryableError("cloud exchange request exceeds 8 MiB limit"));

  const bool v3 = request.ProtocolVersion == kSyncExchangeV3;
  const int protocol = v3 ? 3 : 2;
  httpcall::HeaderList headers = client::JSONHeaders();
  headers.emplace_back("Authorization", "Bearer " + std::string(TrimSpace(request.AuthToken)));
  // The release identity is settled before sending. If it cannot be determined or written as
  // headers, the call ends as update required and the cloud is not contacted; an identity that is
  // not configured just adds no headers.
  auto identity = config_.ReleaseIdentity(kComponentVersion, protocol);
  if (!identity) return Fail(Wrap(kErrEdgeUpdateRequired, identity.error()));
  if (identity->configured) {
    if (Status set = releasecompat::SetHeaders(identity->identity, headers); !set) {
      return Fail(Wrap(kErrEdgeUpdateRequired, set.error()));
    }
  }

  const std::size_t limit = v3 ? kV3ResponseLimit : kV2ResponseLimit;
  NORVA_TRY(httpcall::Response response, config_.HTTP->Do(ctx, httpcall::Request{.Method = "POST",
                                                                                .URL = url,
                                                                                .Headers = std::move(headers),
                                                                                .Body = std::move(*body),
                                                                                .BodyLimit = limit}));

  // The update signal comes before the status is looked at.
  if (config_.OnUpdateSignal && (client::Successful(response.Status) || response.Status == 426)) {
    const std::string command = client::SingleHeader(response.Headers, kUpdateCommandHeader);
    if (releasecompat::IsLowerUUIDv7(command)) config_.OnUpdateSignal(command);
  }
  // Tested before the read error and the size limit, so that a cut-off or oversized body cannot
  // hide the refusal of this release.
  if (response.Status == 426) return Fail(Error(kErrEdgeUpdateRequired));
  // An answer that broke off may arrive whole next time, so the read error is passed on as it is,
  // while an oversized answer is final.
  if (response.ReadError) return Fail(*response.ReadError);
  if (response.BodyExceeded) return Fail(NewNonRetryableError("cloud exchange response exceeds size limit"));
  if (!client::Successful(response.Status)) {
    Error err = Errorf("cloud exchange returned HTTP {}", response.Status);
    if (client::TransientStatus(response.Status)) return Fail(err);
    return Fail(NewNonRetryableError(err.message()));
  }
  // Identity headers are optional in the answer, but once present they must be readable and name
  // the protocol that was sent: a version 3 request answered with protocol 2 ends as update
  // required.
  if (releasecompat::HasIdentityHeaders(response.Headers)) {
    auto peer = releasecompat::ReadHeaders(response.Headers);
    if (!peer) return Fail(Wrap(kErrEdgeUpdateRequired, peer.error()));
    if (peer->Protocol != protocol) return Fail(Wrap(kErrEdgeUpdateRequired, "exchange protocol does not match"));
  }

  NORVA_TRY(SyncExchangeResponse parsed, ParseExchangeResponse(response.Body, request.ProtocolVersion));
  if (v3) {
    const auto& commands = request.CommandExchange;
    // A version 3 request without a command section, or with no command capabilities in it, is a
    // preflight, and its answer may not carry commands.
    const bool preflight = !commands || commands->Capabilities.CommandCapabilities.empty();
    if (preflight && !parsed.Commands.empty()) {
      return Fail(NewNonRetryableError("cloud v3 preflight unexpectedly offered commands"));
    }
    if (commands) {
      // The offer is held to the limit the request stated: with MaxCommands 10, ten commands pass
      // and eleven fail the whole answer.
      if (static_cast<int>(parsed.Commands.size()) > commands->MaxCommands) {
        return Fail(NewNonRetryableError("cloud v3 command offer exceeds requested limit"));
      }
      // The list must be present exactly when version 1 was asked for and absent for version 0. An
      // empty list counts as present, which is why the member is optional.
      const int diagnostics = commands->Capabilities.SyncDiagnosticsVersion;
      if (diagnostics == 1 && !parsed.SyncDiagnostics) {
        return Fail(NewNonRetryableError("cloud v3 sync diagnostics response is missing"));
      }
      if (diagnostics == 0 && parsed.SyncDiagnostics) {
        return Fail(NewNonRetryableError("cloud v3 unexpectedly offered sync diagnostics"));
      }
    }
  }
  return parsed;
}

}  // namespace norva::exchange::httpclient
