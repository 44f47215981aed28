// The pure guest transfer planner: the guest's lines, the division of every order-level amount
// between the source order and the settlement child, both sides' prices and the preview hash.

#include "backend/sales/order/app/guest_transfer_plan.h"

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/outbox/envelope_json.h"
#include "backend/sales/pricing/domain/calculator.h"
#include "common/platform/base/strings.h"
#include "common/platform/base/type_traits.h"
#include "common/platform/json/codec.h"
#include "common/pricing/codec.h"
#include "common/pricing/external.h"
#include "common/syncjson/canonical_writer.h"
#include "common/syncjson/syncjson.h"

namespace norva::order::app {

namespace guest_transfer_plan {

using namespace domainerror;

// Row id → line id → amount; a lookup of an absent row or line is 0.
using Allocations = std::map<std::string, std::map<std::string, std::int64_t, std::less<>>, std::less<>>;

// Never inserts, so a lookup cannot add an empty row that a later pass would see. The transparent
// comparators let it search by string_view without building a string.
std::int64_t AmountOn(const Allocations& maps, std::string_view row, std::string_view line) {
  auto r = maps.find(row);
  if (r == maps.end()) return 0;
  auto l = r->second.find(line);
  return l == r->second.end() ? 0 : l->second;
}

// Adds the amount to the row's amount on the line.
void AddOn(std::map<std::string, std::int64_t, std::less<>>& row, std::string_view line, std::int64_t amount) {
  // Looks up by view first so that a key string is built only for a line the row does not have
  // yet.
  auto l = row.find(line);
  if (l == row.end()) l = row.emplace(std::string(line), 0).first;
  // Accumulates instead of assigning: two allocations of 200 and 50 on one line are stored as 250.
  l->second += amount;
}

// Reads only the lines passed in, so moved and remaining ids split one row into two shares. An id
// listed twice would count twice.
std::int64_t SumOver(const Allocations& maps, std::string_view row, const std::vector<std::string>& lines) {
  std::int64_t sum = 0;
  for (const std::string& line : lines) sum += AmountOn(maps, row, line);
  return sum;
}

// Takes the whole row whichever side its lines fall on, which gives the amount a discount was
// worth before the transfer.
std::int64_t SumAll(const Allocations& maps, std::string_view row) {
  auto r = maps.find(row);
  if (r == maps.end()) return 0;
  std::int64_t sum = 0;
  for (const auto& [line, amount] : r->second) sum += amount;
  return sum;
}

// One pin per line: its subtotal and the row's amount on it.
std::vector<pricing::PinnedAllocation> Pins(const Allocations& maps, std::string_view row,
                                            const std::vector<std::string>& lines,
                                            const std::map<std::string, std::int64_t>& totals) {
  std::vector<pricing::PinnedAllocation> pins;
  pins.reserve(lines.size());
  for (const std::string& line : lines) {
    // A line without an amount still gets a pin of 0. The at() call throws for an id missing from
    // totals, so lines may hold only active line ids; both id lists of the planner are drawn from
    // the lines that filled totals.
    pins.push_back({.OrderLineID = line, .LineSubtotalMinor = totals.at(line), .AmountMinor = AmountOn(maps, row, line)});
  }
  return pins;
}

// Sorting makes the pins and the preview's LineIDs independent of the order in which the lines
// were loaded, so the same transfer gives the same hash.
std::vector<std::string> SortedIDs(const std::vector<const OrderLine*>& lines) {
  std::vector<std::string> ids;
  ids.reserve(lines.size());
  for (const OrderLine* l : lines) ids.push_back(l->ID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Builds the calculator's view of the lines in the order given. The subtotal is the line's stored
// TotalPrice, not quantity times unit price worked out again, and a blank currency falls back to
// the one passed in.
std::vector<pricing::OrderLineInput> LineInputs(std::span<const OrderLine* const> lines, std::string_view fallback) {
  std::vector<pricing::OrderLineInput> inputs;
  inputs.reserve(lines.size());
  for (const OrderLine* priced : lines) {
    const OrderLine& line = *priced;
    std::string_view currency = TrimSpace(line.CurrencyCode);
    if (currency.empty()) currency = fallback;
    pricing::OrderLineInput input{.ID = line.ID,
                                  .MenuItemID = line.MenuItemID,
                                  .CatalogItemID = line.CatalogItemID,
                                  .Name = line.Name,
                                  .Quantity = line.Quantity,
                                  .UnitPrice = line.UnitPrice,
                                  .Subtotal = line.TotalPrice,
                                  .CurrencyCode = std::string(currency),
                                  .TaxProfileID = line.TaxProfileID};
    input.Modifiers.reserve(line.Modifiers.size());
    for (const LineModifier& m : line.Modifiers) {
      input.Modifiers.push_back({.ModifierGroupID = m.ModifierGroupID,
                                 .ModifierOptionID = m.ModifierOptionID,
                                 .Name = m.Name,
                                 .Quantity = m.Quantity,
                                 .UnitPriceMinor = m.UnitPrice,
                                 .TotalMinor = m.TotalPrice});
    }
    inputs.push_back(std::move(input));
  }
  return inputs;
}

// The copy of a source row that the child receives: a fixed share pinned to the moved lines.
template <class Row>
Row ChildShare(const Row& row, std::int64_t share, std::vector<pricing::PinnedAllocation> pins) {
  // Copies the row first, so whatever is not overwritten below, such as its name or scope, carries
  // over. The share becomes a fixed amount with zero basis points because it is already worked
  // out: a 10% row whose moved lines held 400 turns into a fixed 400, not 10% of the child's base.
  Row child = row;
  child.ID = std::string(kTransferChildIDPrefix) + row.ID;
  child.AmountKind = std::string(pricing::kAmountKindFixed);
  child.AmountMinor = share;
  child.ValueBasisPoints = 0;
  child.PinnedAllocations = std::move(pins);
  return child;
}

// The discount as the source keeps it: pinned to the remaining lines, a fixed one reduced to their
// sum; a percentage keeps its kind and basis points.
pricing::OrderDiscount SourceShareDiscount(const std::vector<std::string>& remaining,
                                           const std::map<std::string, std::int64_t>& totals,
                                           const Allocations& maps, const pricing::OrderDiscount& discount) {
  // Only a fixed amount has to shrink: a fixed 1000 with 600 allocated to the remaining lines
  // becomes 600. A percentage row records its part through the pins alone.
  pricing::OrderDiscount kept = discount;
  kept.PinnedAllocations = Pins(maps, discount.ID, remaining, totals);
  if (kept.AmountKind == pricing::kAmountKindFixed) kept.AmountMinor = SumOver(maps, discount.ID, remaining);
  return kept;
}

// Last check on the division, comparing both sides with the undivided order to the exact minor
// unit. Subtotal, discounts, surcharges, commission and included fees must add up in both split
// modes, so a lost or doubled unit stops the plan.
Status VerifyConservation(bool proportional, const pricing::CalculationResult& before,
                          const pricing::CalculationResult& source, const pricing::CalculationResult& child) {
  auto adds_up = [&](auto member) { return source.*member + child.*member == before.*member; };
  using R = pricing::CalculationResult;
  if (!adds_up(&R::SubtotalMinor) || !adds_up(&R::DiscountTotalMinor) || !adds_up(&R::SurchargeTotalMinor) ||
      !adds_up(&R::ProviderCommissionTotalMinor) || !adds_up(&R::IncludedFeeTotalMinor)) {
    return Fail(kErrDomainInvariantViolation, "guest transfer allocation invariant violated");
  }
  // Tax and grand total are held to equality only in the proportional mode. When the source keeps
  // the order discounts, the discount sits on other lines than before and tax may come out
  // differently; that difference is reported as TaxDeltaMinor.
  if (proportional && (!adds_up(&R::TaxTotalMinor) || !adds_up(&R::GrandTotalMinor))) {
    return Fail(kErrDomainInvariantViolation, "proportional guest transfer changed tax");
  }
  return Ok();
}

// What an execution is identified by besides its command id.
struct PayloadKey {
  std::string SourceOrderID;
  std::string GuestID;
  std::int64_t ExpectedVersion = 0;
  std::string PreviewHash;
};
// These key names are part of the hashed text, so renaming one changes the payload hash of an
// otherwise identical command.
NORVA_JSON_RECORD(PayloadKey, (SourceOrderID, "source_order_id"), (GuestID, "guest_id"),
                  (ExpectedVersion, "expected_version"), (PreviewHash, "preview_hash"));

// SHA-256 of the canonical JSON of the record: written straight when the writer can, else through
// the record's JSON text.
template <class T>
Result<std::string> CanonicalHash(const T& value) {
  std::string canonical;
  // A false return only means the fallback is needed; canonical is then replaced as a whole, so
  // nothing the writer left in it reaches the hash.
  if (!syncjson::CanonicalRecordWriter::Write(value, canonical)) {
    NORVA_TRY(canonical, syncjson::Canonical(json::EncodeText(value)));
  }
  return shared::SHA256Hex(canonical);
}

}  // namespace guest_transfer_plan

// Narrows a calculation to the five totals a preview shows; commission and included fee totals
// stay in the plan's full results.
GuestTransferTotals TransferTotals(const pricing::CalculationResult& r) {
  return {.SubtotalMinor = r.SubtotalMinor,
          .DiscountTotalMinor = r.DiscountTotalMinor,
          .SurchargeTotalMinor = r.SurchargeTotalMinor,
          .TaxTotalMinor = r.TaxTotalMinor,
          .GrandTotalMinor = r.GrandTotalMinor};
}

// Shared by all pricing runs of a plan. Currency, tax rules and external pricing come from the
// same context each time, so two runs differ only in lines, discounts, surcharges and commission
// pins.
Result<pricing::CalculationResult> CalculateTransferSide(std::span<const OrderLine* const> lines,
                                                         const std::vector<pricing::OrderDiscount>& discounts,
                                                         const std::vector<pricing::OrderSurcharge>& surcharges,
                                                         const GuestTransferPlanInput& context,
                                                         const std::vector<pricing::PinnedAllocation>& commission_pins) {
  using namespace domainerror;
  // Named fees are stored among the surcharges but enter the calculator through their own field,
  // so they are separated first.
  NORVA_TRY(pricing::domain::SplitSurcharges split, pricing::domain::SplitOrderSurcharges(surcharges));
  pricing::CalculationInput input{.CurrencyCode = context.CurrencyCode,
                                  .Lines = guest_transfer_plan::LineInputs(lines, context.CurrencyCode),
                                  .Surcharges = std::move(split.Surcharges),
                                  .NamedFees = std::move(split.NamedFees),
                                  .TaxProfiles = context.TaxProfiles,
                                  .TaxRules = context.TaxRules};
  // A line discount prices only while its line is priced, as the order's own pricing has it; the
  // row itself still travels with its line.
  std::set<std::string_view> priced;
  // The set holds views into the lines' own ids, so the lines must outlive this call.
  for (const OrderLine* l : lines) priced.insert(l->ID);
  input.Discounts.reserve(discounts.size());
  for (const pricing::OrderDiscount& d : discounts) {
    // A line-scoped discount without a line id is skipped as well. The id is trimmed before the
    // lookup, as the planner does when it assigns line discounts to a side.
    if (d.Scope == pricing::kDiscountScopeLine && !(d.OrderLineID && priced.contains(TrimSpace(*d.OrderLineID)))) {
      continue;
    }
    input.Discounts.push_back(d);
  }
  if (context.ExternalPricing) {
    auto commission = pricing::ExternalCommissionFee(*context.ExternalPricing, input.NamedFees);
    if (!commission) return Fail(kErrDomainInvariantViolation, "external pricing snapshot is invalid");
    // Commission pins are supplied per run, so each side carries its own part of the commission
    // from the first calculation.
    commission->PinnedAllocations = commission_pins;
    input.NamedFees.push_back(std::move(*commission));
    input.Composition = std::string(pricing::kCompositionIncludedInPrice);
    input.ExtractionOrder = context.ExternalPricing->ExtractionOrder;
  }
  auto result = pricing::domain::Calculator().Calculate(input);
  // Only this calculator error is turned into a transfer refusal; other errors reach the caller
  // unchanged.
  if (!result && Is(result.error(), pricing::domain::kErrDiscountExceedsAvailableBase)) {
    return Fail(Wrap(kErrTransferDiscountBaseInsufficient, result.error()));
  }
  return result;
}

// Refusals come in this order: unknown guest, no active lines, failure to price the whole order,
// missing commission, kept discounts without remaining lines, failure to spread them, failure to
// price the source and then the child, and broken conservation. Each step relies on the ones
// before it, so moving a check also changes which error a caller sees.
Result<GuestTransferPlan> PlanGuestTransfer(const GuestTransferPlanInput& input) {
  using namespace domainerror;
  using namespace guest_transfer_plan;
  // SourceOrder must be set by the caller; it is read for the order's id and version only, while
  // lines and guests come from the input's own lists.
  const Order& order = *input.SourceOrder;
  const std::string guest_id(TrimSpace(input.GuestID));

  bool found = false;
  bool other_guest = false;
  for (const OrderGuest& g : input.Guests) {
    if (g.ID == guest_id) {
      found = true;
    } else {
      // Remembered for SourceWillClose: another guest keeps the source open even without any
      // lines.
      other_guest = true;
    }
  }
  if (!found) return Fail(kErrNotFound, "order guest not found in order");

  // Inactive lines count here because a discount on a cancelled line of the guest must still
  // follow that line, although neither side prices it.
  std::set<std::string, std::less<>> guest_lines;  // every line of the guest, any status
  // These point into input.Lines, which stays unchanged for the whole call.
  std::vector<const OrderLine*> active, moved, remaining;
  for (const OrderLine& line : input.Lines) {
    // Lines of other guests, or of no guest, fall to the remaining side.
    const bool of_guest = line.OrderGuestID == guest_id;
    if (of_guest) guest_lines.insert(line.ID);
    if (line.Status != kLineActive) continue;
    active.push_back(&line);
    (of_guest ? moved : remaining).push_back(&line);
  }
  if (moved.empty()) return Fail(kErrDomainInvariantViolation, "order guest has no active lines to transfer");

  std::map<std::string, std::int64_t> totals;
  // Only active lines get a total, so presence in this map also serves below as the test for an
  // active line.
  for (const OrderLine* line : active) totals[line->ID] = line->TotalPrice;
  const std::vector<std::string> moved_ids = SortedIDs(moved);
  const std::vector<std::string> remaining_ids = SortedIDs(remaining);

  GuestTransferPlan plan;
  // Prices the undivided order once. The shares below are taken from this run's per-line
  // allocations instead of applying rates again, so rounding done here is divided and not
  // repeated.
  NORVA_TRY(plan.Before, CalculateTransferSide(active, input.Discounts, input.Surcharges, input, input.CommissionPins));

  Allocations discount_maps, surcharge_maps;
  // Empty means that no commission fee was found, which is refused below; a commission with no
  // allocations is still set and yields pins of 0.
  std::optional<std::map<std::string, std::int64_t>> commission;
  for (const pricing::DiscountBreakdown& d : plan.Before.Discounts) {
    auto& row = discount_maps[std::string(d.DiscountID)];
    for (const pricing::ModifierAllocation& a : d.Allocations) AddOn(row, a.OrderLineID, a.AmountMinor);
  }
  // Both lists feed one map, so a surcharge finds its amounts by id whether it was added on top or
  // extracted from the price.
  for (const auto* list : {&plan.Before.Surcharges, &plan.Before.ExtractedSurcharges}) {
    for (const pricing::SurchargeBreakdown& s : *list) {
      auto& row = surcharge_maps[std::string(s.SurchargeID)];
      for (const pricing::ModifierAllocation& a : s.Allocations) AddOn(row, a.OrderLineID, a.AmountMinor);
    }
  }
  if (input.ExternalPricing) {
    for (const pricing::NamedFeeBreakdown& fee : plan.Before.NamedFees) {
      std::map<std::string, std::int64_t> amounts;
      for (const pricing::NamedFeeAllocation& a : fee.Allocations) amounts[a.OrderLineID] = a.AmountMinor;
      if (fee.Role == pricing::kFeeRoleProviderCommission) {
        commission = std::move(amounts);
      } else {
        // Assigns where the loops above add: if a fee's 300 on a line was already recorded from a
        // surcharge breakdown, it stays 300 and does not become 600.
        for (const auto& [line, amount] : amounts) surcharge_maps[fee.ID][line] = amount;
      }
    }
  }

  const bool proportional = input.DeliverySettings.SplitDiscountsProportionally;
  if (input.ExternalPricing) {
    if (!commission) return Fail(kErrDomainInvariantViolation, "external commission allocation is missing");
    // Gives one pin per id, with 0 where the commission has nothing on the line. The moved and
    // remaining ids do not overlap, so no amount is pinned on both sides.
    auto commission_pins = [&](const std::vector<std::string>& ids) {
      std::vector<pricing::PinnedAllocation> pins;
      for (const std::string& id : ids) {
        auto it = commission->find(id);
        pins.push_back({.OrderLineID = id,
                        .LineSubtotalMinor = totals.at(id),
                        .AmountMinor = it == commission->end() ? 0 : it->second});
      }
      return pins;
    };
    plan.SourceCommissionPins = commission_pins(remaining_ids);
    plan.ChildCommissionPins = commission_pins(moved_ids);
  }

  std::vector<pricing::OrderDiscount> kept;
  std::int64_t kept_total = 0;
  for (const pricing::OrderDiscount& d : input.Discounts) {
    // The presence of a line id decides here, not the scope: such a discount goes whole to the
    // side that owns its line and is never split.
    if (d.OrderLineID) {
      const std::string line(TrimSpace(*d.OrderLineID));
      pricing::OrderDiscount copy = d;
      // For a line that is not active there is no amount to pin, so the row keeps the pins it came
      // with.
      if (totals.contains(line)) {
        copy.PinnedAllocations = {{.OrderLineID = line,
                                   .LineSubtotalMinor = totals.at(line),
                                   .AmountMinor = AmountOn(discount_maps, d.ID, line)}};
      }
      (guest_lines.contains(line) ? plan.MovedDiscountUpdates : plan.SourceDiscountUpdates).push_back(std::move(copy));
      continue;
    }
    if (proportional) {
      // If the first run put 600 of a 1000 discount on remaining lines and 400 on moved ones, the
      // child gets a new fixed row of 400 and a fixed source row drops to 600.
      const std::int64_t share = SumOver(discount_maps, d.ID, moved_ids);
      // A zero share creates no child row, while the source row is updated below in either case.
      if (share > 0) {
        plan.ChildDiscountCreates.push_back(ChildShare(d, share, Pins(discount_maps, d.ID, moved_ids, totals)));
      }
      plan.SourceDiscountUpdates.push_back(SourceShareDiscount(remaining_ids, totals, discount_maps, d));
    } else {
      // Set aside, since its new spread over the remaining lines can be worked out only after the
      // surcharges are divided.
      kept.push_back(d);
      kept_total += SumAll(discount_maps, d.ID);
    }
  }

  // Surcharges are divided in both split modes, and this has to precede the trial run, which
  // prices the source with the updates built here.
  for (const pricing::OrderSurcharge& s : input.Surcharges) {
    const std::int64_t share = SumOver(surcharge_maps, s.ID, moved_ids);
    if (share > 0) {
      plan.ChildSurchargeCreates.push_back(ChildShare(s, share, Pins(surcharge_maps, s.ID, moved_ids, totals)));
    }
    pricing::OrderSurcharge source = s;
    source.PinnedAllocations = Pins(surcharge_maps, s.ID, remaining_ids, totals);
    if (source.AmountKind == pricing::kAmountKindFixed) source.AmountMinor = SumOver(surcharge_maps, s.ID, remaining_ids);
    plan.SourceSurchargeUpdates.push_back(std::move(source));
  }

  if (!kept.empty()) {
    // With no lines left nothing can carry the discount. One that was worth 0 passes, because
    // keeping it changes no amount.
    if (remaining.empty() && kept_total > 0) {
      return Fail(kErrTransferDiscountBaseInsufficient, "source keeps order discount without remaining lines");
    }
    // A trial pricing finds how the kept discounts fall on the remaining lines. Each is entered as
    // a fixed amount at its former full value: 10% of 10000 is tried as 1000 even if only 6000
    // remains, where the rate alone would give 600.
    std::vector<pricing::OrderDiscount> trial = plan.SourceDiscountUpdates;
    for (const pricing::OrderDiscount& d : kept) {
      pricing::OrderDiscount fixed = d;
      fixed.AmountKind = std::string(pricing::kAmountKindFixed);
      fixed.AmountMinor = SumAll(discount_maps, d.ID);
      fixed.ValueBasisPoints = 0;
      // Earlier pins can name lines that are leaving; without them the calculator spreads the
      // amount over the lines that stay.
      fixed.PinnedAllocations.clear();
      trial.push_back(std::move(fixed));
    }
    NORVA_TRY(pricing::CalculationResult spread, CalculateTransferSide(remaining, trial, plan.SourceSurchargeUpdates,
                                                                       input, plan.SourceCommissionPins));
    Allocations spread_maps;
    for (const pricing::DiscountBreakdown& d : spread.Discounts) {
      auto& row = spread_maps[std::string(d.DiscountID)];
      for (const pricing::ModifierAllocation& a : d.Allocations) AddOn(row, a.OrderLineID, a.AmountMinor);
    }
    for (const pricing::OrderDiscount& d : kept) {
      // Starts from the original row, so kind, amount and basis points are stored unchanged and
      // only the pins come from the trial. In the example those pins total 1000, and the
      // conservation check refuses the plan if the final run arrives at less.
      pricing::OrderDiscount stays = d;
      stays.PinnedAllocations = Pins(spread_maps, d.ID, remaining_ids, totals);
      plan.SourceDiscountUpdates.push_back(std::move(stays));
    }
  }

  // The child is priced with the guest's own line discounts plus the shares created above. Those
  // on inactive lines are in the list too, and the pricing skips them if they are line-scoped.
  std::vector<pricing::OrderDiscount> child_discounts = plan.MovedDiscountUpdates;
  child_discounts.insert(child_discounts.end(), plan.ChildDiscountCreates.begin(), plan.ChildDiscountCreates.end());
  // Both sides are priced from the very rows the plan hands over, so the previewed totals are
  // those of the stored rows and not of the trial.
  NORVA_TRY(plan.SourceAfter, CalculateTransferSide(remaining, plan.SourceDiscountUpdates, plan.SourceSurchargeUpdates,
                                                    input, plan.SourceCommissionPins));
  NORVA_TRY(plan.ChildAfter, CalculateTransferSide(moved, child_discounts, plan.ChildSurchargeCreates, input,
                                                   plan.ChildCommissionPins));
  NORVA_TRY_VOID(VerifyConservation(proportional, plan.Before, plan.SourceAfter, plan.ChildAfter));

  // The first run names the calculator, allocation version and currency; the child's result stands
  // in only if that run left its version empty.
  const pricing::CalculationResult& versions = plan.Before.CalculatorVersion.empty() ? plan.ChildAfter : plan.Before;
  GuestTransferPreview& preview = plan.Preview;
  preview.SourceOrderID = order.ID;
  preview.GuestID = guest_id;
  preview.SourceVersion = order.Version;
  preview.LineIDs = moved_ids;
  preview.SplitMode = proportional ? kSplitProportional : kSplitSourceKeepsOrderDiscounts;
  preview.SettingsRevision = input.DeliverySettings.Revision;
  preview.CalculatorVersion = versions.CalculatorVersion;
  preview.AllocationVersion = versions.AllocationVersion;
  preview.CurrencyCode = versions.CurrencyCode;
  preview.Before = TransferTotals(plan.Before);
  preview.SourceAfter = TransferTotals(plan.SourceAfter);
  preview.ChildAfter = TransferTotals(plan.ChildAfter);
  // Taken from grand totals: 6601 for the source and 4400 for the child against 11000 before gives
  // 1. In the proportional mode it is 0, since VerifyConservation has already required equal grand
  // totals.
  preview.TaxDeltaMinor =
      plan.SourceAfter.GrandTotalMinor + plan.ChildAfter.GrandTotalMinor - plan.Before.GrandTotalMinor;
  // Inactive lines do not keep the source open, but an active line without a guest does, as it
  // counts as remaining.
  preview.SourceWillClose = remaining.empty() && !other_guest;
  // Has to come after the last preview field is set; a field filled in later would not be covered
  // by the hash the operator confirms.
  NORVA_TRY(preview.PreviewHash, GuestTransferPreviewHash(preview));
  plan.MovedLineIDs = moved_ids;
  return plan;
}

// Works on its own copy, so clearing the hash leaves the caller's preview intact, and a preview
// gives the same result with or without its hash filled in.
Result<std::string> GuestTransferPreviewHash(GuestTransferPreview preview) {
  preview.PreviewHash.clear();
  return guest_transfer_plan::CanonicalHash(preview);
}

// Stray spaces or an upper-case preview hash do not make a repeated command look different, but
// the case of the order and guest ids still counts.
Result<std::string> GuestTransferPayloadHash(const TransferGuestForPaymentCommand& cmd) {
  return guest_transfer_plan::CanonicalHash(
      guest_transfer_plan::PayloadKey{.SourceOrderID = std::string(TrimSpace(cmd.SourceOrderID)),
                                      .GuestID = std::string(TrimSpace(cmd.GuestID)),
                                      .ExpectedVersion = cmd.ExpectedVersion,
                                      .PreviewHash = ToLowerASCII(TrimSpace(cmd.PreviewHash))});
}

}  // namespace norva::order::app
