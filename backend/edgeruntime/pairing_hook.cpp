/*
 * Records a completed pairing in a fixed order: the configuration file first, then the in-memory
 * flag, then the optional start call.
 */
#include "backend/edgeruntime/pairing_hook.h"

#include "common/platform/config/config.h"

namespace norva::edgeruntime {

PairingHook::PairingHook(std::string config_path, bool sync_sender_enabled)
    : config_path_(std::move(config_path)), sync_sender_enabled_(sync_sender_enabled) {}

Status PairingHook::Persist(const Context& ctx, std::string_view cloud_url) {
  DynamicStartFunc start;
  {
    std::lock_guard lock(mu_);
    if (!config_path_.empty()) {
      NORVA_TRY_VOID(config::SaveValues(
          config_path_, {{"POS_CLOUD_SYNC_URL", std::string(cloud_url)}, {"POS_SYNC_SENDER_ENABLED", true}}));
    }
    sync_sender_enabled_.store(true);
    // Copied under the lock but called after its release, so a start function that is slow or
    // calls back into this hook cannot hold up mu_.
    start = dynamic_start_;
  }
  if (!start) return Ok();
  return start(ctx, cloud_url);
}

void PairingHook::SetDynamicStart(DynamicStartFunc start) {
  std::lock_guard lock(mu_);
  dynamic_start_ = std::move(start);
}

}  // namespace norva::edgeruntime
