// The operators' delivery worklist: the query normalised into a store filter with business-day
// windows, the page, counters, line previews and payment facts read in one transaction, and each row
// turned into an item with its money summary.

#include "backend/delivery/app/service.h"
#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/json/codec.h"

namespace norva::delivery::app {

namespace worklist_view {

// Holds what one parse of the recipient document yields. Recipient moves into the item as it is,
// while the two provider references end up in the item's Number, where the row's origin decides
// whether ServiceID is used.
struct RecipientSummary {
  WorklistRecipient Recipient;
  std::string ExternalOrderID;
  std::string ServiceID;
};

// A missing key and a value of another type both give an empty string, so one odd field blanks
// only itself: a phone stored as a JSON number comes out empty, not converted. The type test must
// stay ahead of get, which would fail on a non-string.
std::string Text(const json::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The summary of a recipient document; blank or unreadable text gives an empty one.
RecipientSummary worklistRecipient(const std::string& text) {
  RecipientSummary out;
  if (text.empty()) return out;
  auto doc = json::ParseWhole(text);
  if (!doc || !doc->is_object()) return out;
  out.Recipient.Name = Text(*doc, "display_name");
  out.Recipient.ContactStatus = Text(*doc, "contact_status");
  // Contacts, address and provider reference are each checked on their own, so a malformed or
  // absent part leaves its fields empty and the others are still read.
  if (auto contacts = doc->find("contacts"); contacts != doc->end() && contacts->is_array()) {
    for (const json::Json& c : *contacts) {
      // The first contact of kind "phone" ends the search even if its value is missing, so a later
      // phone entry is not a fallback.
      if (c.is_object() && Text(c, "kind") == "phone") {
        out.Recipient.Phone = Text(c, "value");
        break;
      }
    }
  }
  if (auto address = doc->find("address"); address != doc->end() && address->is_object()) {
    out.Recipient.Address = Text(*address, "formatted");
    out.Recipient.Instructions = Text(*address, "instructions");
  }
  if (auto ref = doc->find("provider_reference"); ref != doc->end() && ref->is_object()) {
    out.ExternalOrderID = Text(*ref, "external_order_id");
    out.ServiceID = Text(*ref, "service_id");
  }
  return out;
}

// Maps what the row itself holds and makes no reads. Totals and Lines.Preview stay unset here;
// assembleWorklist fills them from its batch reads.
WorklistItem worklistItem(const WorklistRow& row) {
  WorklistItem item{.Kind = row.Kind,
                    .ID = row.ID,
                    .OrderID = row.OrderID,
                    .DeliveryOrderID = row.DeliveryOrderID,
                    .Origin = row.Origin,
                    .Mode = row.Mode,
                    .State = row.State,
                    .Version = row.Version,
                    .Pinned = row.Group == 0,
                    .ReadyAt = row.ReadyAt,
                    .ReleaseAt = row.ReleaseAt,
                    .ReleasedAt = row.ReleasedAt,
                    .AcceptedAt = row.AcceptedAt,
                    .StateSince = row.StateSince,
                    .Lines = WorklistLines{.Count = row.LinesCount},
                    .PendingPrice = row.PendingPrice};
  if (row.Number) {
    item.Number.Display = row.Number->Display;
    item.Number.Short = row.Number->Short;
  }
  RecipientSummary recipient = worklistRecipient(row.RecipientJSON);
  item.Recipient = std::move(recipient.Recipient);
  item.Number.ExternalRef = recipient.ExternalOrderID;
  // Only system orders get a source name: the document's service id, or the integration id when
  // the document has none. Other origins leave it empty, and the JSON then omits it.
  if (row.Origin == kOriginSystem) {
    item.Number.SourceName = !recipient.ServiceID.empty() ? recipient.ServiceID : row.IntegrationID;
  }
  // Both the kind and its time are required, since WorklistCourier.At is not optional; a kind
  // without a time shows no courier.
  if (!row.CourierKind.empty() && row.CourierAt) {
    item.Courier = WorklistCourier{.LastFactKind = row.CourierKind, .At = *row.CourierAt};
  }
  // Either field is enough, so a comment without a code still shows as a problem.
  if (!row.ProblemCode.empty() || !row.ProblemComment.empty()) {
    item.Problem = WorklistProblem{.ReasonCode = row.ProblemCode, .Comment = row.ProblemComment};
  }
  return item;
}

}  // namespace worklist_view

// Recorded figures win over the calculated price, and with neither the result is empty rather than
// a zero total. For example, a total of 1000 with 400 paid gives "partial" and 600 remaining.
std::optional<WorklistTotals> worklistTotals(const OrderPaymentFacts& facts,
                                             const std::optional<std::pair<std::int64_t, std::string>>& calculated) {
  WorklistTotals t;
  if (facts.HasTotal) {
    t.TotalMinor = facts.TotalMinor;
    t.Currency = facts.Currency;
    t.PaidMinor = facts.PaidMinor;
  } else if (calculated) {
    // PaidMinor keeps its zero on this path, so a calculated total reads as "unpaid" with the
    // whole sum remaining unless the facts are marked compensated.
    t.TotalMinor = calculated->first;
    t.Currency = calculated->second;
  } else {
    return std::nullopt;
  }
  // Tested first, because a compensated order may also be fully paid and would otherwise be
  // reported as "paid" or "external".
  if (facts.Compensated) {
    t.PaymentState = "compensated";
  } else if (t.TotalMinor > 0 && t.PaidMinor >= t.TotalMinor) {
    t.PaymentState = facts.ExternalPaid ? "external" : "paid";
  } else if (t.PaidMinor > 0) {
    t.PaymentState = "partial";
  } else {
    t.PaymentState = "unpaid";
  }
  // Overpayment is cut to zero: 1200 paid on 1000 gives -200, which becomes 0.
  t.RemainingMinor = facts.Compensated ? 0 : std::max<std::int64_t>(0, t.TotalMinor - t.PaidMinor);
  return t;
}

// Keeps the order of the rows and reads previews and payment facts once for the whole page instead
// of per row. A failure of either read fails the page.
Result<WorklistPage> Service::assembleWorklist(const Context& ctx, std::vector<WorklistRow> rows,
                                               WorklistCounters counters, std::int64_t limit, Time now) {
  std::vector<std::string> order_ids;
  for (const WorklistRow& row : rows) {
    // Intake rows are left out because their money comes from the row's own declared total and
    // they get no line previews.
    if (row.Kind == kWorklistKindFulfillment) order_ids.push_back(row.OrderID);
  }
  NORVA_TRY(OrderLinePreviewMap previews, repo_->ListOrderLinePreviews(ctx, order_ids, 2));
  NORVA_TRY(OrderPaymentFactsMap facts, repo_->ListOrderPaymentFacts(ctx, order_ids));
  WorklistPage page{.Counters = std::move(counters), .ServerNow = now};
  page.Items.reserve(rows.size());
  for (const WorklistRow& row : rows) {
    WorklistItem item = worklist_view::worklistItem(row);
    if (row.Kind == kWorklistKindIntake) {
      // Nothing counts as paid at intake: a declared 1500 gives total 1500, paid 0 and remaining
      // 1500, with PaymentState left empty. Without a declared total the item has no totals.
      if (row.DeclaredTotal) {
        item.Totals = WorklistTotals{.TotalMinor = *row.DeclaredTotal,
                                     .Currency = row.DeclaredCurrency,
                                     .RemainingMinor = *row.DeclaredTotal};
      }
    } else {
      // An order absent from the map keeps an empty preview, while Lines.Count still carries the
      // row's own count.
      if (auto it = previews.find(row.OrderID); it != previews.end()) {
        for (const OrderLinePreview& p : it->second) {
          item.Lines.Preview.push_back(WorklistLinePreview{.Name = p.Name, .Quantity = p.Quantity});
        }
      }
      OrderPaymentFacts order_facts;
      if (auto it = facts.find(row.OrderID); it != facts.end()) order_facts = it->second;
      std::optional<std::pair<std::int64_t, std::string>> calculated;
      // Priced now only when there is neither a paid check nor an issued precheck; a failed
      // calculation leaves the item without totals.
      if (!order_facts.HasTotal && settings_.Pricing) {
        // Runs once for each such order, not as a batch, so its cost grows with the unpriced
        // orders on the page.
        auto priced = settings_.Pricing->CalculateOrderPricing(ctx, row.OrderID);
        if (priced) calculated = std::pair{priced->GrandTotalMinor, priced->CurrencyCode};
      }
      item.Totals = worklistTotals(order_facts, calculated);
    }
    page.Items.push_back(std::move(item));
  }
  // A full page is taken as a sign that more may follow. With a limit of 50, 49 rows give no
  // cursor, but exactly 50 give one even if nothing comes after. The empty check protects
  // rows.back() when the limit is 0.
  if (static_cast<std::int64_t>(rows.size()) == limit && !rows.empty()) {
    const WorklistRow& last = rows.back();
    page.NextCursor = WorklistCursor{.Group = last.Group, .Sort = last.Sort, .ID = last.ID}.Encode();
  }
  return page;
}

// The operator check comes first, and the restaurant is taken from the operator's employee record
// rather than from the query. The metadata is copied because normalising changes it in place.
Result<WorklistPage> Service::ListWorklistAsOperator(const Context& ctx, const shared::CommandMeta& meta_in,
                                                     WorklistQuery query) {
  shared::CommandMeta meta = meta_in;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY(shared::OperatorContext op,
            requireOperator(ctx, meta, kPermissionManage, "delivery views require edge operator origin"));
  // Must run before the cursor is parsed and the filter is built, as both read the query's fields
  // afterwards.
  NORVA_TRY_VOID(query.Normalize());
  NORVA_TRY(std::optional<WorklistCursor> cursor, ParseWorklistCursor(query.Cursor));
  NORVA_TRY(reference::Restaurant restaurant, repo_->GetRestaurant(ctx, op.Employee.RestaurantID));
  // Read once, so that the business date and the page's ServerNow describe the same instant even
  // when the day turns during the call.
  const Time now = clock_->Now();
  WorklistFilter filter{.RestaurantID = restaurant.ID,
                        .States = query.States,
                        .Mode = query.Mode,
                        .Kind = query.Kind,
                        .Query = query.Query,
                        .IncludeClosed = query.IncludeClosed,
                        .Cursor = std::move(cursor),
                        .Limit = query.Limit};
  NORVA_TRY(std::string business_date, restaurant.BusinessDate(now));
  // A single given date serves as both ends, so the window covers that one business day. With two
  // dates it runs from the start of the first to the end of the last; with none the ready window
  // is left unset.
  if (!query.DateFrom.empty() || !query.DateTo.empty()) {
    const std::string& from = !query.DateFrom.empty() ? query.DateFrom : query.DateTo;
    const std::string& to = !query.DateTo.empty() ? query.DateTo : query.DateFrom;
    NORVA_TRY(reference::BusinessDayRange first, restaurant.BusinessDayBounds(from));
    NORVA_TRY(reference::BusinessDayRange last, restaurant.BusinessDayBounds(to));
    filter.ReadyFrom = first.Start;
    filter.ReadyTo = last.End;
  }
  // The closed window follows the current business day, whatever ready dates were asked for.
  NORVA_TRY(reference::BusinessDayRange today, restaurant.BusinessDayBounds(business_date));
  filter.ClosedFrom = today.Start;
  filter.ClosedTo = today.End;
  return tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<WorklistPage> {
    // Rows and counters take the same filter and the transaction's context; passing the outer ctx
    // here would not hand the transaction to the reads.
    NORVA_TRY(std::vector<WorklistRow> rows, repo_->ListWorklist(tx_ctx, filter));
    NORVA_TRY(WorklistCounters counters, repo_->CountWorklist(tx_ctx, filter));
    // The limit must be the one the rows were read with, since the next cursor depends on
    // comparing the two.
    NORVA_TRY(WorklistPage page, assembleWorklist(tx_ctx, std::move(rows), std::move(counters), filter.Limit, now));
    page.BusinessDate = business_date;
    return page;
  });
}

Result<std::string> Service::WorklistRevision(const Context& ctx) { return repo_->WorklistRevision(ctx); }

}  // namespace norva::delivery::app
