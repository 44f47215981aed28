/*
 * Sorts errors by whether a repeat can help, using the NonRetryableError payload and the
 * update-required kind, and matches stream names against the fixed list.
 */
#include "backend/exchange/domain/sync_exchange.h"

#include <algorithm>

namespace norva::exchange {

bool IsExchangeStream(std::string_view name) {
  return std::find(kExchangeStreams.begin(), kExchangeStreams.end(), name) != kExchangeStreams.end();
}

Error NewNonRetryableError(std::string reason) {
  // The reason is copied here because the next line moves it into the payload.
  Error err = Error::New(reason);
  return err.WithPayload(NonRetryableError{std::move(reason)});
}

const NonRetryableError* NonRetryableOf(const Error& err) { return As<NonRetryableError>(err); }

bool IsTransientSyncError(const Error& err) {
  return NonRetryableOf(err) == nullptr && !Is(err, kErrEdgeUpdateRequired);
}

}  // namespace norva::exchange
