#pragma once
// The cloud gateway of one plugin: a strict forwarder that lets the plugin call the cloud's HTTP API on
// the paths registered for it and nowhere else, with the node's own credential and identity, so a
// plugin never sees the credential or the cloud address. It checks the path (decoded and cleaned first;
// percent-encoded dots and slashes are refused; an allowed prefix must end at "/" or at the end of the
// path), builds the URL from the provisioning state read at every call, adds the credential and identity
// headers, sends, reads the answer through a 4 MiB cap (a longer answer is an error, never cut) and
// turns cloud outages into one error kind. The credential only ever travels over https (http only with
// the development setting of the HTTP client).

#include <memory>
#include <string>
#include <vector>

#include "backend/exchange/httpclient/http_call.h"
#include "backend/plugins/edgeplugin/plugin.h"
#include "backend/terminal/domain/device.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::exchange::cloudgateway {

inline constexpr std::size_t kAnswerLimit = 4 * 1024 * 1024;

// Where the gateway reads the node's cloud URL, node and restaurant ids and credential.
class ProvisioningReader {
 public:
  virtual ~ProvisioningReader() = default;
  // kErrNotFound while the node was never provisioned.
  virtual Result<terminal::EdgeProvisioningState> GetEdgeProvisioningState(const Context& ctx) = 0;
};

// The path as the gateway sends it: each segment percent-decoded and escaped again on its own (an
// escaped "/" or "%" stays inside its segment), "." segments and repeated "/" removed, or a refusal
// (not beginning with "/", containing "?", "#", "\", "..", an encoded "." or "\", a malformed
// escape or a control character).
Result<std::string> CleanPluginPath(std::string_view path);
// Whether the cleaned path lies under one of the prefixes: equal to it, or continuing it after a "/".
bool PathAllowed(std::string_view cleaned, const std::vector<std::string>& prefixes);

class Gateway final : public edgeplugin::CloudGateway {
 public:
  // A null provisioning reader means a node that is not provisioned.
  Gateway(std::shared_ptr<ProvisioningReader> provisioning, std::shared_ptr<httpcall::Client> http,
          std::vector<std::string> allowed);

  Status Do(const Context& ctx, const edgeplugin::CloudRequest& request, edgeplugin::CloudResponse& response) override;

 private:
  std::shared_ptr<ProvisioningReader> provisioning_;
  std::shared_ptr<httpcall::Client> http_;
  std::vector<std::string> allowed_;
};

}  // namespace norva::exchange::cloudgateway
