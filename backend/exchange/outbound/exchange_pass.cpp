// The exchange side of the sender's pass: when the node is provisioned each pass makes one sync
// exchange that carries up to 100 edge events with the stream cursors and package acknowledgements,
// or, with nothing to send, an occasional empty pull of packages. The prefix of the send list that
// one request can carry is found by bisection over trial encodings of the request.

#include <fmt/format.h>

#include "backend/exchange/domain/sync_exchange_json.h"
#include "backend/exchange/outbound/worker.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/raw_json.h"

namespace norva::exchange::outbound {

namespace exchange_pass {

// The pass's error joined with the release's, either of them absent.
Status Joined(Status pass, const Status& release) {
  if (pass && release) return Ok();
  if (pass) return Fail(release.error());
  if (release) return pass;
  return Fail(Join(pass.error(), release.error()));
}

}  // namespace exchange_pass

bool Worker::allowEmptyExchangePull(Time at) {
  if (force_cloud_pull_) {
    force_cloud_pull_ = false;
    return true;
  }
  if (last_cloud_pull_at_ != Time{} && at - last_cloud_pull_at_ < config_.CloudPullInterval) return false;
  return true;
}

SyncExchangeRequest Worker::exchangeRequest(std::vector<SyncExchangeEdgeEvent> events,
                                            const SyncExchangeState& state) const {
  SyncExchangeRequest request;
  request.ProtocolVersion = kSyncExchangeProtocol;
  request.NodeDeviceID = state.NodeDeviceID;
  request.RestaurantID = state.RestaurantID;
  request.AuthToken = state.AuthToken;
  request.EdgeEvents = std::move(events);
  request.Streams = state.Streams;
  request.PackageACKs = state.PackageACKs;
  request.EdgeAppVersion = config_.AppVersion;
  return request;
}

Result<Worker::Prefix> Worker::exchangeBatchPrefix(const std::vector<OutboxMessage>& rows,
                                                   const SyncExchangeState& state) const {
  Prefix prefix;
  const std::size_t considered = std::min(rows.size(), kMaxExchangeEvents);
  for (std::size_t i = 0; i < considered; ++i) {
    auto compact = json::CompactJSON(TrimSpace(rows[i].PayloadJSON));
    const char* refusal = nullptr;
    if (!compact) {
      refusal = "sync exchange envelope is invalid JSON";
    } else if (compact->size() > kMaxEnvelopeBytes) {
      refusal = "sync exchange envelope exceeds 2 MiB";
    }
    if (refusal != nullptr) {
      // The first row is refused; a later one waits for a pass in which it comes first.
      if (i == 0) {
        prefix.refusal = refusal;
        return prefix;
      }
      break;
    }
    prefix.events.push_back({rows[i].ID, std::move(*compact)});
  }

  auto encoded_size = [&](std::size_t n) {
    std::vector<SyncExchangeEdgeEvent> events(prefix.events.begin(), prefix.events.begin() + static_cast<long>(n));
    return EncodeCompactSyncExchangeRequest(exchangeRequest(std::move(events), state)).size();
  };
  if (prefix.events.empty()) {
    if (encoded_size(0) > kMaxExchangeRequestBytes) {
      return Fail(Error::New("sync exchange request without events exceeds 8 MiB"));
    }
    return prefix;
  }
  // The longest prefix whose request stays below 8 MiB.
  std::size_t low = 0;
  std::size_t high = prefix.events.size();
  while (low < high) {
    const std::size_t mid = low + (high - low + 1) / 2;
    if (encoded_size(mid) > kMaxExchangeRequestBytes) {
      high = mid - 1;
    } else {
      low = mid;
    }
  }
  if (low == 0) return Fail(Error::New("sync exchange request with one event exceeds 8 MiB"));
  prefix.events.resize(low);
  return prefix;
}

Status Worker::releaseExchangeTail(const Context& ctx) {
  auto [release_ctx, cancel] = ctx.WithoutCancel().WithTimeout(kReleaseTimeout);
  auto released = outbox_->ReleaseProcessingOutbox(release_ctx, config_.WorkerID);
  cancel();
  if (!released) return Fail(Wrap("release unsent exchange outbox", released.error()));
  return Ok();
}

Status Worker::exchangePass(const Context& ctx, const std::vector<OutboxMessage>& rows,
                            const SyncExchangeState& state) {
  if (rows.empty()) {
    const Time at = now();
    if (!allowEmptyExchangePull(at)) return Ok();
    last_cloud_pull_at_ = at;
  }
  auto prefix = exchangeBatchPrefix(rows, state);
  if (!prefix) return exchange_pass::Joined(Fail(prefix.error()), releaseExchangeTail(ctx));
  if (!prefix->refusal.empty()) {
    Status suspended = outbox_->SuspendOutboxMessage(ctx, rows.front().ID, prefix->refusal);
    Status pass = suspended ? Status(Fail(Errorf("exchange event cannot be sent: {}", prefix->refusal)))
                            : Status(Fail(Wrap("suspend oversized exchange event", suspended.error())));
    if (suspended) {
      logRow(ctx, logging::kLevelWarn, "POS sync sender suspended non-retryable outbox message", "message.suspend",
             "rejected", "SEND_NON_RETRYABLE", rows.front(), "", {{"error", prefix->refusal}});
    }
    return exchange_pass::Joined(std::move(pass), releaseExchangeTail(ctx));
  }
  const std::size_t count = prefix->events.size();
  const std::vector<OutboxMessage> sent(rows.begin(), rows.begin() + static_cast<long>(count));
  Status pass = sendExchange(ctx, sent, exchangeRequest(std::move(prefix->events), state), state);
  // Rows left out, and rows of the prefix the answer handling left leased, go back to pending.
  if (count < rows.size()) return exchange_pass::Joined(std::move(pass), releaseExchangeTail(ctx));
  return pass;
}

Status Worker::sendExchange(const Context& ctx, const std::vector<OutboxMessage>& prefix, SyncExchangeRequest request,
                            const SyncExchangeState& state) {
  logWorker(ctx, logging::kLevelTrace, "POS sync sender exchange attempt", "exchange.send", "attempt", "",
            {{"batch_count", static_cast<std::int64_t>(prefix.size())},
             {"stream_count", static_cast<std::int64_t>(state.Streams.size())}});
  auto [call_ctx, cancel] = ctx.WithTimeout(config_.SendTimeout);
  auto response = exchange(call_ctx, request);
  cancel();
  if (response) return finishExchangeResponse(ctx, prefix, *response, state);
  const Error& err = response.error();
  if (Is(err, kErrEdgeUpdateRequired)) {
    // Nothing is marked: the rows wait, attempts unchanged, for a release the cloud accepts.
    return exchange_pass::Joined(Fail(err), releaseExchangeTail(ctx));
  }
  // No verdict on any row: whether the cloud could not be reached or its answer was refused as a
  // whole (an oversized or malformed answer, a 4xx, another protocol), the rows are put back after the
  // back-off without an attempt. A refused credential or a misbehaving peer must not use up the
  // attempts of every sales event while it lasts.
  for (const OutboxMessage& row : prefix) {
    if (Status s = markUnanswered(ctx, row, err.message()); !s) {
      return Fail(Wrap(fmt::format("mark exchange retryable outbox failure {}", row.ID), s.error()));
    }
  }
  return Fail(Wrap("exchange send failure", err));
}

Result<SyncExchangeResponse> Worker::exchange(const Context& ctx, const SyncExchangeRequest& request) {
  reached_exchange_ = true;
  auto response = exchange_sender_->Exchange(ctx, request);
  const bool update_required = !response && Is(response.error(), kErrEdgeUpdateRequired);
  if (update_required) {
    // The next pass waits for the poll delay.
    last_claimed_count_ = 0;
    force_cloud_pull_ = false;
  }
  const Time at = now();
  if (config_.OnCloudConnection && (response || !Is(response.error(), kErrCanceled))) {
    config_.OnCloudConnection(response.has_value(), at);
  }
  if (update_required && config_.OnUpdateRequired) config_.OnUpdateRequired(at);
  return response;
}

Status Worker::finishExchangeResponse(const Context& ctx, const std::vector<OutboxMessage>& prefix,
                                      const SyncExchangeResponse& response, const SyncExchangeState& state) {
  // The main exchange has no delivery assignment: a fence here is not this node's.
  if (response.Fence) return Fail(Error::New("cloud fence directive does not match Edge assignment"));
  if (config_.OnCloudAppVersion) {
    const std::string_view version = TrimSpace(response.CloudAppVersion);
    if (!version.empty()) config_.OnCloudAppVersion(version);
  }
  if (response.TerminalIdentity) {
    if (Status s = outbox_->ApplySyncExchangeTerminalIdentity(ctx, *response.TerminalIdentity); !s) {
      logWorker(ctx, logging::kLevelWarn, "POS sync sender terminal identity apply failed",
                "exchange.terminal_identity.apply", "rejected", "TERMINAL_IDENTITY_APPLY_FAILED",
                {{"error", s.error()}});
    }
  }
  if (!response.CloudPackages.empty()) {
    // A burst pulls again at once, but only where packages are applied: otherwise the cloud would
    // answer every pull with the same packages.
    if (static_cast<int>(response.CloudPackages.size()) >= config_.CloudPackageBurstThreshold &&
        outbox_->AppliesSyncExchangeCloudPackages()) {
      force_cloud_pull_ = true;
    }
    if (Status applied = outbox_->ApplySyncExchangeCloudPackages(ctx, response.CloudPackages); !applied) {
      // A local failure: the rows did nothing wrong, so no attempt is counted.
      for (const OutboxMessage& row : prefix) {
        if (Status s = outbox_->MarkOutboxTransientFailure(ctx, row.ID, applied.error().message(),
                                                           backoffAfter(consecutive_failures_ + 1));
            !s) {
          return Fail(Wrap(fmt::format("mark exchange apply retryable outbox failure {}", row.ID), s.error()));
        }
      }
      return Fail(Wrap("apply exchange cloud packages", applied.error()));
    }
  }
  if (!response.ConfirmedPackageACKs.empty()) {
    if (Status s = outbox_->ConfirmSyncExchangePackageACKs(ctx, response.ConfirmedPackageACKs); !s) {
      return Fail(Wrap("confirm exchange package ACKs", s.error()));
    }
  }
  if (!prefix.empty()) NORVA_TRY_VOID(processBatchResults(ctx, prefix, response.EdgeAcks));

  // The delivery channel, on this task: discovery when due (its failure is only logged), then the
  // delivery exchange, whose failure fails the pass and makes the next one exchange.
  if (config_.AssignmentDiscovery) {
    const Time at = now();
    if (last_delivery_discovery_at_ == Time{} || at - last_delivery_discovery_at_ >= kDeliveryDiscoveryInterval) {
      last_delivery_discovery_at_ = at;
      if (Status s = discoverDeliveryAssignment(ctx, state); !s) {
        logWorker(ctx, logging::kLevelWarn, "POS delivery assignment discovery pending", "delivery_assignment.discover",
                  "rejected", "DELIVERY_ASSIGNMENT_DISCOVERY_PENDING",
                  {{"error", s.error()}, {"cause_code", deliveryFailureCause(s.error()).Code}});
      }
    }
  }
  if (config_.DeliveryExchange) {
    if (Status s = syncDeliveryExchange(ctx, state); !s) {
      force_cloud_pull_ = true;
      return Fail(Wrap("sync delivery commands", s.error()));
    }
  }
  return Ok();
}

}  // namespace norva::exchange::outbound
