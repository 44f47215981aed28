/*
 * Pairs the node with a restaurant and reports the pairing. Both public pairing calls end in one
 * private method, which resolves the ids from the command, checks that the restaurant is known
 * locally, and then does its writes in one transaction: device row, identity, sync producer and
 * outbox event. The two calls differ only in the requester they pass on, and that decides whether
 * replacing an existing identity needs an operator session. Refusals and results alike are
 * audited, and restaurant ids are masked before they reach the audit.
 */
#include "backend/terminal/app/device_service.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/commandkit/operator_session.h"
#include "backend/outbox/outbox_writer.h"
#include "common/platform/base/strings.h"

namespace norva::terminal::app {

namespace device_service {

using domainerror::kErrInvalidDomainOperation;

// 23 ASCII characters opening the verifier's key; the key then carries the pair of ids.
constexpr std::string_view kVerifierKeyPrefix = "norva.edge.pairing.key1";
// Stops the build when the length of the text changes. Any change to the text, even one of equal
// length, gives other verifiers for the same code and ids.
static_assert(kVerifierKeyPrefix.size() == 23);
constexpr std::string_view kVerifierPrefix = "pairing.hmac-sha256.v1:";

// Data of the pairing event. The tests compare its encoded text, including the key names and their
// order.
struct EdgeNodePairedPayload {
  std::string NodeDeviceID;
  std::string RestaurantID;
};
NORVA_JSON_RECORD(EdgeNodePairedPayload, (NodeDeviceID, "node_device_id"), (RestaurantID, "restaurant_id"));

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads b for as many characters as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Keeps empty parts and returns at least one: "" gives one empty part, "a::b" gives three with an
// empty middle. The parts are views into text, which must outlive them.
std::vector<std::string_view> SplitColons(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
}

// Catches ids copied from the pattern in the help text, such as "<restaurant_id>". A single
// bracket anywhere is enough.
bool HasPlaceholder(std::string_view id) { return id.find_first_of("<>") != std::string_view::npos; }

shared::Audit PairAudit(const shared::CommandMeta* requester) {
  // Without a requester the audit starts from empty metadata; the node id is filled in once the
  // target is known.
  return shared::Audit{.Operation = "edge.device",
                       .Action = "edge_node.pair",
                       .DataObject = "edge_node_identity",
                       .DataDirection = "write",
                       .Meta = requester ? *requester : shared::CommandMeta{}};
}

}  // namespace device_service

Result<PairingTarget> ParsePairingPayload(const PairEdgeNodeCommand& cmd) {
  using device_service::kErrInvalidDomainOperation;
  PairingTarget target{.RestaurantID = std::string(TrimSpace(cmd.RestaurantID)),
                       .NodeDeviceID = std::string(TrimSpace(cmd.NodeDeviceID)),
                       .PairingCode = std::string(TrimSpace(cmd.PairingCode))};
  if (target.PairingCode.empty()) return Fail(kErrInvalidDomainOperation, "pairing_code is required");
  // The parts point into target.PairingCode, so that field must stay unchanged while they are in
  // use; the lines below assign only the two ids.
  const auto parts = device_service::SplitColons(target.PairingCode);
  // Exactly three parts: "NVPOS:r:n:x" splits into four and gives no ids. The prefix matches in
  // any letter case, so "nvpos:r:n" is read too.
  if (parts.size() == 3 && device_service::EqualFoldASCII(parts[0], "NVPOS")) {
    if (target.RestaurantID.empty()) target.RestaurantID = std::string(TrimSpace(parts[1]));
    if (target.NodeDeviceID.empty()) target.NodeDeviceID = std::string(TrimSpace(parts[2]));
  }
  // The ids count wherever they came from. A code such as "free text" passes when the command
  // itself gives both ids, and the placeholder check covers ids from either source.
  if (!target.RestaurantID.empty() && !target.NodeDeviceID.empty()) {
    if (device_service::HasPlaceholder(target.RestaurantID) || device_service::HasPlaceholder(target.NodeDeviceID)) {
      return Fail(kErrInvalidDomainOperation, "pairing_code must contain real ids, not placeholders");
    }
    return target;
  }
  return Fail(kErrInvalidDomainOperation, "MVP pairing code must be NVPOS:<restaurant_id>:<node_device_id>");
}

// The trimmed code is the message and the ids are part of the key, so the same code gives another
// verifier for another pair. For restaurant "r" and node "n" the key is the prefix followed by
// "r|n".
std::string PairingCodeVerifier(const PairingTarget& target) {
  std::string key(device_service::kVerifierKeyPrefix);
  key += target.RestaurantID;
  // The separator keeps the pair "ab", "c" apart from "a", "bc", which would otherwise give the
  // same key.
  key += '|';
  key += target.NodeDeviceID;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(target.PairingCode.data()), target.PairingCode.size(), mac, &mac_len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(device_service::kVerifierPrefix);
  // SHA-256 yields 32 bytes and each becomes two digits, high half first: 0x3A is written "3a".
  // That makes the 64 digits after the prefix.
  for (unsigned int i = 0; i < mac_len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0x0F]);
  }
  return out;
}

DeviceService::DeviceService(shared::ServiceDeps<DeviceRepository> deps, shared::SessionPolicy sessions)
    : repo_(std::move(deps.Repo)),
      tx_(std::move(deps.TX)),
      ids_(std::move(deps.IDs)),
      clock_(std::move(deps.Clock)),
      sessions_(std::move(sessions)) {}

std::shared_ptr<DeviceService> NewDeviceService(shared::ServiceDeps<DeviceRepository> deps,
                                                shared::SessionPolicy sessions) {
  return std::make_shared<DeviceService>(std::move(deps), std::move(sessions));
}

Result<PairingStatus> DeviceService::GetPairingStatus(const Context& ctx) {
  auto identity = repo_->GetEdgeNodeIdentity(ctx);
  if (!identity) {
    // Only "not found" means unpaired; any other read error is passed on, so a failing store is
    // not reported as an unpaired node.
    if (Is(identity.error(), domainerror::kErrNotFound)) return PairingStatus{};
    return Fail(identity.error());
  }
  // The ids are copied before the identity is moved into the status below; the other way round
  // they would be read from a moved-from object.
  PairingStatus status{.Paired = identity->Status == kEdgeNodePaired,
                       .NodeDeviceID = identity->NodeDeviceID,
                       .RestaurantID = identity->RestaurantID};
  status.Identity = std::move(*identity);
  // The status is answered to anyone on the network before any login. The verifier's key is made of a
  // fixed text and the two ids this same answer gives, so a short pairing code could be found from it
  // offline: it stays in the store.
  status.Identity->PairingCodeHash.clear();
  return status;
}

Result<EdgeNodeIdentity> DeviceService::PairEdgeNode(const Context& ctx, PairEdgeNodeCommand cmd) {
  // The null requester marks the node's own pairing and skips the operator check.
  return pair(ctx, cmd, nullptr);
}

Result<EdgeNodeIdentity> DeviceService::PairEdgeNodeFromNetwork(const Context& ctx, PairEdgeNodeCommand cmd,
                                                                const shared::CommandMeta& requester) {
  // The pointer is never null here, so a request with empty metadata still goes through the
  // operator check when an identity exists.
  return pair(ctx, cmd, &requester);
}

// Returns the stored identity when the same pairing is repeated, otherwise the one just written.
// Everything before the transaction only reads and audits, so a refusal there leaves the store as
// it was.
Result<EdgeNodeIdentity> DeviceService::pair(const Context& ctx, const PairEdgeNodeCommand& cmd,
                                             const shared::CommandMeta* requester) {
  constexpr std::string_view kDone = "edge node pairing completed";
  shared::Audit audit = device_service::PairAudit(requester);
  auto target = ParsePairingPayload(cmd);
  if (!target) {
    // No node id is known yet, so this audit entry carries none.
    shared::AuditOutcome(ctx, audit, kDone, target);
    return Fail(target.error());
  }
  audit.DataObjectID = target->NodeDeviceID;
  // Replaces whatever node id the requester sent: the audit names the node being paired.
  audit.Meta.NodeDeviceID = target->NodeDeviceID;
  const std::string masked_restaurant = logging::MaskID(target->RestaurantID);
  shared::AuditAttempt(ctx, audit, "edge node pairing requested", {{"restaurant_id", masked_restaurant}});

  auto restaurants = repo_->ListRestaurants(ctx);
  if (!restaurants) {
    shared::AuditOutcome(ctx, audit, kDone, restaurants);
    return Fail(restaurants.error());
  }
  // Only the id is compared. The active flag plays no part, so an inactive restaurant in the list
  // is accepted.
  const bool known = std::any_of(restaurants->begin(), restaurants->end(),
                                 [&](const reference::Restaurant& r) { return r.ID == target->RestaurantID; });
  if (!known) {
    Error err = Wrap(domainerror::kErrInvalidDomainOperation, "pairing_code references unknown restaurant_id");
    shared::AuditOutcome(ctx, audit, kDone, err, {{"restaurant_id", masked_restaurant}});
    return Fail(err);
  }

  // The identity is read inside the write transaction, so two pairings cannot both see "no identity"
  // and the operator check always judges the identity that is overwritten.
  bool already_paired = false;
  // Read once, so the identity and the device row carry the same time.
  const Time now = clock_->Now();
  Result<EdgeNodeIdentity> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<EdgeNodeIdentity> {
    std::optional<EdgeNodeIdentity> existing;
    // "Not found" leaves existing empty and the pairing goes on as a first one. Any other error
    // ends it, as a failed read must not pass for a node without identity.
    if (auto read = repo_->GetEdgeNodeIdentity(tx_ctx); read) {
      existing = std::move(*read);
    } else if (!Is(read.error(), domainerror::kErrNotFound)) {
      return Fail(read.error());
    }
    // Status, restaurant and node must all match. The return comes before the operator check and
    // before any write, so repeating a pairing needs no operator, keeps the first PairedAt and
    // journals no second event.
    if (existing && existing->Status == kEdgeNodePaired && existing->RestaurantID == target->RestaurantID &&
        existing->NodeDeviceID == target->NodeDeviceID) {
      already_paired = true;
      return *existing;
    }
    // Any identity counts, whatever its status. A failed check returns from the lambda before the
    // first write.
    if (existing && requester != nullptr) {
      NORVA_TRY_VOID(shared::EnsureOperatorSession(tx_ctx, *repo_, sessions_, *requester, kRepairPermission));
    }

    EdgeNodeIdentity identity{.ID = kEdgeNodeIdentityID,
                              .NodeDeviceID = target->NodeDeviceID,
                              .RestaurantID = target->RestaurantID,
                              .Status = kEdgeNodePaired,
                              .PairingCodeHash = PairingCodeVerifier(*target),
                              .PairedAt = now,
                              .CreatedAt = now,
                              .UpdatedAt = now};
    const std::string now_text = shared::DBTime(now);

    // The node's own device row lives in the paired restaurant; PIN login compares the two.
    auto device = repo_->GetDevice(tx_ctx, target->NodeDeviceID);
    // Three outcomes: a missing device row is created, one in another restaurant is moved, and one
    // already in the target restaurant keeps its code and name.
    if (!device) {
      if (!Is(device.error(), domainerror::kErrNotFound)) return Fail(device.error());
      NORVA_TRY_VOID(repo_->CreateDevice(tx_ctx, Device{.ID = target->NodeDeviceID,
                                                        .RestaurantID = target->RestaurantID,
                                                        .DeviceCode = "EDGE-NODE",
                                                        .Name = "POS Edge Node",
                                                        .Type = kDeviceTypeEdgeNode,
                                                        .Active = true,
                                                        .RegisteredAt = now,
                                                        .CreatedAt = now,
                                                        .UpdatedAt = now}));
    } else if (device->RestaurantID != target->RestaurantID) {
      NORVA_TRY_VOID(repo_->UpdateDeviceRestaurant(tx_ctx, target->NodeDeviceID, target->RestaurantID, now_text));
    }
    NORVA_TRY_VOID(repo_->UpsertEdgeNodeIdentity(tx_ctx, identity));

    // One new id serves as the epoch offered to the producer and as the command id of the event.
    // On a re-pairing the producer is expected to keep its first epoch, so there the id shows up
    // in the event alone.
    const std::string epoch = ids_->NewID();
    NORVA_TRY_VOID(repo_->EnsureEdgeSyncProducer(tx_ctx, target->NodeDeviceID, epoch, now_text));
    // The event names the node itself as the device, even when an operator asked for the pairing.
    shared::CommandMeta event_meta{.CommandID = epoch,
                                   .NodeDeviceID = target->NodeDeviceID,
                                   .DeviceID = target->NodeDeviceID,
                                   .Origin = "edge_device"};
    // Runs on tx_ctx like the writes above, so the event belongs to the same transaction and a
    // failure here fails the whole pairing.
    NORVA_TRY_VOID(shared::WriteOutbox(
        tx_ctx, *repo_, *ids_, *clock_,
        shared::OutboxWrite{.Meta = event_meta,
                            .RestaurantID = target->RestaurantID,
                            .AggregateType = "EdgeNode",
                            .AggregateID = target->NodeDeviceID,
                            .EventType = "EdgeNodePaired",
                            .Payload = shared::EncodePayload(device_service::EdgeNodePairedPayload{
                                .NodeDeviceID = target->NodeDeviceID, .RestaurantID = target->RestaurantID})}));
    return identity;
  });

  // The result is tested as well as the flag: the lambda may have found a repeat and the
  // transaction still have failed, which must be audited as a failure.
  if (result && already_paired) {
    shared::AuditSuccess(ctx, audit, kDone, {{"already_paired", true}});
  } else {
    shared::AuditLifecycleOutcome(ctx, audit, kDone, result,
                                  {{"restaurant_id", masked_restaurant}, {"pairing_status", kEdgeNodePaired}});
  }
  return result;
}

}  // namespace norva::terminal::app
