#pragma once
// The cloud sync client: the only component of the back-end that speaks to the cloud's sync
// receiver. It offers the sender three calls: one event on its own (Send), a batch of events
// (SendBatch) and the full sync exchange (Exchange), whose answer brings the cloud's verdict on each
// event, master-data packages, confirmations of earlier package acknowledgements, the node's terminal
// identity and, in protocol version 3, the delivery command section. It checks the shape of every
// answer and sorts failures into the three classes of exchange/domain/sync_exchange.h; it keeps no
// state between calls and retries nothing.
//
// The endpoint is the cloud base URL with "/api/v1/sync/exchange" appended: single sends and exchanges
// post there, batches to it plus "/batch". Every call needs an "https" endpoint (plain "http" only when
// the HTTP client allows it, a development setting): the exchange carries the node's bearer
// credential, which is never sent in the clear and never logged.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/exchange/domain/sync_exchange.h"
#include "backend/exchange/httpclient/http_call.h"
#include "backend/exchange/outbound/ports.h"
#include "common/platform/releasecompat/releasecompat.h"

namespace norva::exchange::httpclient {

// The component version the exchange names in its release identity.
inline constexpr char kComponentVersion[] = "0.2.33";
inline constexpr char kUpdateCommandHeader[] = "X-Norva-Edge-Update-Command";

// Caps of the answers read, and of the exchange request sent.
inline constexpr std::size_t kSingleAckLimit = 64 * 1024;
inline constexpr std::size_t kBatchAckLimit = 256 * 1024;
inline constexpr std::size_t kV2ResponseLimit = 512 * 1024;
inline constexpr std::size_t kV3ResponseLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kRequestLimit = 8 * 1024 * 1024;  // a request of this size or more is refused

// Receives an edge update command id found in an exchange answer.
using UpdateSignal = std::function<void(std::string_view command_id)>;
// The build's release identity for a component version and protocol number (releasecompat).
using ReleaseIdentitySource =
    std::function<Result<releasecompat::Current>(std::string_view component_version, int protocol)>;

struct ClientConfig {
  std::shared_ptr<httpcall::Client> HTTP;
  UpdateSignal OnUpdateSignal;
  ReleaseIdentitySource ReleaseIdentity;
};
using Option = std::function<void(ClientConfig&)>;

// Replaces the HTTP client (a null one leaves the default: 10 s, no proxy, https only).
Option WithHTTPClient(std::shared_ptr<httpcall::Client> http);
// Sets the update signal (an empty function switches it off).
Option WithUpdateSignal(UpdateSignal signal);
// Replaces where the build's release identity comes from (default: releasecompat::CurrentIdentity).
Option WithReleaseIdentity(ReleaseIdentitySource source);

class Client final : public outbound::Sender, public outbound::BatchSender, public outbound::ExchangeSender {
 public:
  // The endpoint is trimmed of surrounding blanks; the options apply in order.
  Client(std::string endpoint, std::vector<Option> options);

  Status Send(const Context& ctx, const OutboxMessage& row) override;
  Result<std::vector<BatchSendResult>> SendBatch(const Context& ctx, const std::vector<OutboxMessage>& rows) override;
  Result<SyncExchangeResponse> Exchange(const Context& ctx, const SyncExchangeRequest& request) override;

  const std::string& endpoint() const { return endpoint_; }
  std::string batchEndpoint() const;
  std::string exchangeEndpoint() const;

 private:
  // The transient refusal of an endpoint that is empty or not allowed by the HTTP client; none when
  // it may be used.
  std::optional<Error> unusable(std::string_view url) const;

  std::string endpoint_;
  ClientConfig config_;
};

std::shared_ptr<Client> NewClient(std::string endpoint, std::vector<Option> options = {});

// The exchange answer's body checked and read for a request of the protocol version (the algorithm of
// Exchange after the status checks): shape, protocol, version-3 sections, then the merge of flat and
// nested members and the mapping of acknowledgement items.
Result<SyncExchangeResponse> ParseExchangeResponse(std::string_view body, std::string_view protocol_version);

}  // namespace norva::exchange::httpclient
