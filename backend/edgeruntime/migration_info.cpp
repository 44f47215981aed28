/*
 * Loads both migration catalogues, encodes their descriptions into one ordered JSON document and
 * writes it in a single call. A load failure is wrapped with the name of the store it belongs to.
 */
#include "backend/edgeruntime/migration_info.h"

#include "backend/migrations/catalog.h"
#include "backend/plugins/guests/migrations/catalog.h"
#include "common/platform/dbmigrate/errors.h"
#include "common/platform/json/codec.h"

namespace norva::edgeruntime {

Status WriteMigrationInfo(std::ostream& out) {
  auto backend = migrations::Catalog();
  if (!backend) return Fail(dbmigrate::NewError(dbmigrate::kDBMigrationCatalogInvalid, "pos-backend", 0, backend.error()));
  auto guests = guests::migrations::Catalog();
  if (!guests) return Fail(dbmigrate::NewError(dbmigrate::kDBMigrationCatalogInvalid, "edge-guests", 0, guests.error()));
  json::OrderedJson doc = json::OrderedJson::object();
  doc["storages"] = json::OrderedJson::array({json::Encode(backend->Info("pos-backend")), json::Encode(guests->Info("edge-guests"))});
  const std::string text = json::Dump(doc) + "\n";
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  // Checked after the flush, so that a write error held back by the stream's buffering is reported
  // too.
  if (!out) return Fail(Error::New("write migration info: output stream failed"));
  return Ok();
}

}  // namespace norva::edgeruntime
