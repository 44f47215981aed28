/*
 * Builds snapshot packages whose payload size and SHA-256 are computed from the payload itself, so
 * the two agree with it. The canonical hash is taken from the caller as given and not compared
 * with anything.
 */
#include "testing/syncvectors/packages.h"

#include <openssl/evp.h>

namespace norva::testkit::syncvectors {

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0xaf becomes "af"; the 32-byte digest gives 64 lowercase
    // characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

exchange::CloudPackage SnapshotPackage(std::string_view package_id, std::string_view stream, std::string_view node,
                                       std::string_view restaurant, std::int64_t version, std::string_view token,
                                       std::string_view payload, std::string_view canonical_sha256) {
  exchange::CloudPackage p;
  p.PackageID = std::string(package_id);
  p.StreamName = std::string(stream);
  p.NodeDeviceID = std::string(node);
  p.RestaurantID = std::string(restaurant);
  p.SyncMode = "snapshot_replace";
  p.CloudVersion = version;
  // A snapshot spans everything from revision 0 up to its own version: version 7 gives the range 0
  // to 7.
  p.FromRevision = 0;
  p.ToRevision = version;
  p.SnapshotReplace = true;
  p.SchemaVersion = 1;
  p.PayloadJSON = std::string(payload);
  p.PayloadSizeBytes = static_cast<std::int64_t>(payload.size());
  p.PayloadSHA256 = Sha256Hex(payload);
  p.CanonicalSHA256 = std::string(canonical_sha256);
  p.ItemCount = 1;
  p.CheckpointToken = std::string(token);
  p.CloudUpdatedAt = "2024-05-01T08:00:00Z";
  return p;
}

}  // namespace norva::testkit::syncvectors
