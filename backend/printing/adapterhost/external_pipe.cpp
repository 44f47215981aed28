/*
 * Checks the pipe name and then the token of a configuration, stopping at the first failure, so
 * later tests can rely on earlier ones.
 */
#include "backend/printing/adapterhost/external_pipe.h"

#include "common/platform/base/strings.h"

namespace norva::adapterhost {

namespace external_pipe {
constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

bool PipeNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}
}  // namespace external_pipe

Status ValidateExternalPipeConfig(const ExternalPipeConfig& config) {
  std::string_view name = config.PipeName;
  if (TrimSpace(name).empty()) return Fail(Error::New("adapterhost: external pipe name is required"));
  // Surrounding blanks are refused, not trimmed away. The prefix match is case-sensitive, and it
  // also guarantees that the substr below starts within the name.
  if (TrimSpace(name) != name || !name.starts_with(external_pipe::kPipePrefix)) {
    return Fail(Error::New("adapterhost: invalid external pipe name"));
  }
  std::string_view suffix = name.substr(external_pipe::kPipePrefix.size());
  if (suffix.empty()) return Fail(Error::New("adapterhost: external pipe name suffix is required"));
  // The test runs byte by byte, so a further backslash or a non-ASCII UTF-8 letter fails.
  for (char c : suffix) {
    if (!external_pipe::PipeNameChar(c)) return Fail(Error::New("adapterhost: invalid external pipe name"));
  }
  if (TrimSpace(config.Token).empty()) return Fail(Error::New("adapterhost: external pipe token is required"));
  return Ok();
}

}  // namespace norva::adapterhost
