#pragma once
// The tax context an order freezes when it is opened, beside its menu context (menu_context.h):
// every line of the order is taxed from it, never from the live tax master data, until a menu refresh
// replaces it. The tax context maps tax profile ids to their profile and to their rules (ascending priority, then
// id); a line keeps the part of it that concerns its own tax profile as its tax snapshot.
//
// Documents are written by the JSON writer as they come out of it: map keys in ascending byte order,
// an empty map as {}.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/sales/order/domain/order.h"
#include "common/platform/base/result.h"
#include "common/pricing/codec.h"
#include "common/pricing/types.h"

namespace norva::order {

struct TaxContext {
  std::map<std::string, pricing::TaxProfile> Profiles;
  std::map<std::string, std::vector<pricing::TaxRule>> Rules;
};
NORVA_JSON_RECORD(TaxContext, (Profiles, "profiles"), (Rules, "rules"));

// The tax snapshot of one line: its profile and that profile's rules; a rule list the context lacks
// is null.
struct LineTaxSnapshotDocument {
  pricing::TaxProfile Profile;
  std::optional<std::vector<pricing::TaxRule>> Rules;
};
NORVA_JSON_RECORD(LineTaxSnapshotDocument, (Profile, "profile"), (Rules, "rules"));

// The distinct tax profile ids among the given ones, trimmed, blank ones left out, in order of first
// appearance.
std::vector<std::string> DistinctProfileIDs(const std::vector<std::optional<std::string>>& ids);

RawJSON EncodeTaxContext(const TaxContext& context);

// The tax context read straight from text in the writer's own form (see EncodeTaxContext), the value
// the JSON reader decodes from it; nothing when the text is in any other form.
std::optional<TaxContext> ReadTaxContextText(std::string_view text);

// The stored tax context of an order, read straight when its text is in the writer's form. A document that does not decode, the empty one included, is
// "domain invariant violation: stored order tax context is invalid".
Result<TaxContext> DecodeTaxContext(const RawJSON& document);

// The tax snapshot of a new or changed line of the order: {} without a profile id (blank counts as
// none; the context is then not read), else the trimmed id's profile and rules from the order's tax
// context. A profile the context lacks is an empty profile, a rule list it lacks is null.
Result<RawJSON> LineTaxSnapshot(const Order& order, const std::optional<std::string>& tax_profile_id);

}  // namespace norva::order
