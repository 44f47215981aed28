#pragma once
// Cloud packages as the stub cloud of the sync tests sends them, built from a payload and the state
// hash written down for it (vectors.h): the size and the payload SHA-256 are reckoned here with
// OpenSSL, not by the back-end's hashing code, so a disagreement between the two shows.

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/exchange/domain/sync_exchange.h"

namespace norva::testkit::syncvectors {

// Lower-case hexadecimal SHA-256 of the bytes.
std::string Sha256Hex(std::string_view bytes);

// An immutable snapshot_replace package of one stream at one version: schema 1, revisions 0..version,
// size and payload hash of the payload as given, canonical hash as given.
exchange::CloudPackage SnapshotPackage(std::string_view package_id, std::string_view stream, std::string_view node,
                                       std::string_view restaurant, std::int64_t version, std::string_view token,
                                       std::string_view payload, std::string_view canonical_sha256);

}  // namespace norva::testkit::syncvectors
