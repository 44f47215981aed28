/*
 * Connects the floor, catalog and currency routes to three services. The handlers read their
 * filters from the query, add the request's metadata, call the operator variant of the service
 * method and hand the result to WriteOK. Floor plans and tables first pass through NullWhenEmpty,
 * which changes how an empty list is written.
 */
#include "backend/pos/api/masterdata_handlers.h"

#include <optional>
#include <vector>

#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"

namespace norva::posapi {

namespace masterdata_handlers {

// The floor-plan and table listings answer "null" when nothing is listed.
template <class T>
Result<std::optional<std::vector<T>>> NullWhenEmpty(Result<std::vector<T>> rows) {
  // A failure is passed on as it is, so it is not mistaken for an empty list. No rows give an
  // empty optional, written as null; two rows give an array of two.
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<std::vector<T>>();
  return std::optional<std::vector<T>>(std::move(*rows));
}

}  // namespace masterdata_handlers

void MountMasterDataHandlers(Handler& handler, MasterDataHandlerDeps deps) {
  using masterdata_handlers::NullWhenEmpty;
  // The services are moved out of deps once and then copied into the lambdas, which keep them
  // alive. They must not be null, because the routes are mounted without a check.
  auto topology = std::move(deps.Topology);
  auto catalog = std::move(deps.Catalog);
  auto restaurants = std::move(deps.Restaurants);
  handler.listFloorPlans = [topology](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, NullWhenEmpty(topology->ListFloorPlansAsOperator(req.Ctx(), req.Query("restaurant_id"), ReadMeta(req))));
  };
  handler.listFloorSections = [topology](ApiResponseWriter& w, ApiRequest& req) {
    // Sections skip NullWhenEmpty, so an empty result keeps the form the service gave it.
    WriteOK(w, req, topology->ListFloorSectionsAsOperator(req.Ctx(), req.Query("restaurant_id"), ReadMeta(req)));
  };
  handler.listTables = [topology](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req,
            NullWhenEmpty(topology->ListTablesAsOperator(req.Ctx(), req.Query("restaurant_id"),
                                                         req.Query("floor_plan_id"), ReadMeta(req))));
  };
  handler.listCatalogItems = [catalog](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, catalog->ListCatalogItemsAsOperator(req.Ctx(), ReadMeta(req)));
  };
  handler.listCatalogFolders = [catalog](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, catalog->ListCatalogFoldersAsOperator(req.Ctx(), ReadMeta(req)));
  };
  handler.getEffectiveCurrencyProfile = [restaurants](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, restaurants->GetEffectiveCurrencyProfileAsOperator(req.Ctx(), ReadMeta(req)));
  };
}

}  // namespace norva::posapi
