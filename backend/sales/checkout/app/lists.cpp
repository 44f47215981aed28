// The day's lists: the closed orders of the operator's restaurant and its financial operations, with
// the checks of their filters; and the settlement report over a range of business days.

#include <chrono>
#include <optional>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/sales/checkout/app/service.h"
#include "common/platform/base/strings.h"

namespace norva::checkout::app {

namespace lists {

using namespace domainerror;

// Builds the audit record that both list methods start from. Operation and the "read" direction
// are fixed, so the two kinds of list differ only by action and object. Each caller hands the same
// record to the request trace, the permission check and the outcome, which keeps those steps under
// one description.
shared::Audit ListAudit(std::string_view action, std::string_view object, const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.check",
                       .Action = std::string(action),
                       .DataObject = std::string(object),
                       .DataDirection = "read",
                       .Meta = meta};
}

// Compares with '0' to '9' directly, so a sign or a space is refused, though std::stoi would take
// " 5" or "+5". An empty view gives true, which is why the caller has to settle the length first.
bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A calendar date written YYYY-MM-DD whose day exists in its month.
Status ValidateBusinessDateFilter(std::string_view text) {
  auto refuse = [] { return Fail(kErrInvalidDomainOperation, "business date filters must use YYYY-MM-DD"); };
  // The length test must stay first: it keeps text[4], text[7] and the three substr calls in
  // range. "2024-5-01" has nine characters and is refused right here.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !Digits(text.substr(0, 4)) ||
      !Digits(text.substr(5, 2)) || !Digits(text.substr(8, 2))) {
    return refuse();
  }
  // The conversions can't throw or overflow, because each part is known by now to be two or four
  // digits.
  const int year = std::stoi(std::string(text.substr(0, 4)));
  const int month = std::stoi(std::string(text.substr(5, 2)));
  const int day = std::stoi(std::string(text.substr(8, 2)));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be in 1 to 12 before it is used as an index into kDays.
  if (month < 1 || month > 12 || day < 1) return refuse();
  // February gets its 29th day in 2024 and 2000, but not in 1900, which divides by 100 and not by
  // 400. So "2024-02-29" passes and "1900-02-29" is refused.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > last) return refuse();
  return Ok();
}

// Zero or a negative limit becomes the default of 50, and one above the cap is cut without an
// error: with a cap of 100, 0 gives 50, 70 stays 70 and 500 gives 100. The comparison is made in
// 64 bits before the cast, so a huge limit can't wrap to a small int.
int PageLimit(std::int64_t limit, int cap) {
  if (limit <= 0) return 50;
  return limit > cap ? cap : static_cast<int>(limit);
}

// Turns the command's filters into a repository query, or refuses them. The text filters are
// trimmed first, so one of blanks alone counts as absent. The caller asks either for one day or
// for a range, and a range may leave either end open.
Result<order::ClosedOrderListQuery> NormalizeClosedOrderListQuery(std::string_view restaurant_id,
                                                                  const ListClosedOrdersCommand& cmd) {
  // A negative offset is refused, while a limit out of range is quietly corrected by PageLimit.
  if (cmd.Offset < 0) return Fail(kErrInvalidDomainOperation, "closed orders offset must be non-negative");
  const std::string date(TrimSpace(cmd.BusinessDateLocal));
  const std::string from(TrimSpace(cmd.FromBusinessDateLocal));
  const std::string to(TrimSpace(cmd.ToBusinessDateLocal));
  if (!date.empty()) {
    if (!from.empty() || !to.empty()) {
      return Fail(kErrInvalidDomainOperation, "business_date_local cannot be combined with range filters");
    }
    NORVA_TRY_VOID(ValidateBusinessDateFilter(date));
  }
  if (!from.empty()) NORVA_TRY_VOID(ValidateBusinessDateFilter(from));
  if (!to.empty()) NORVA_TRY_VOID(ValidateBusinessDateFilter(to));
  // Plain string comparison orders the dates correctly only because both have passed validation:
  // fixed width, zero padded, year first. "2024-02-10" sorts before "2024-11-01". Equal ends pass
  // and give a range of one day.
  if (!from.empty() && !to.empty() && from > to) {
    return Fail(kErrInvalidDomainOperation, "from_business_date_local must be before to_business_date_local");
  }
  // The offset is cut to INT32_MAX before it is narrowed to int, so 3000000000 becomes 2147483647
  // and doesn't wrap to a negative number.
  return order::ClosedOrderListQuery{.RestaurantID = std::string(TrimSpace(restaurant_id)),
                                     .BusinessDateLocal = date,
                                     .FromBusinessDateLocal = from,
                                     .ToBusinessDateLocal = to,
                                     .ShiftID = std::string(TrimSpace(cmd.ShiftID)),
                                     .DeviceID = std::string(TrimSpace(cmd.DeviceID)),
                                     .CheckID = std::string(TrimSpace(cmd.CheckID)),
                                     .Limit = PageLimit(cmd.Limit, 100),
                                     .Offset = static_cast<int>(std::min<std::int64_t>(cmd.Offset, INT32_MAX))};
}

// Works like the closed order filters, with three differences: there is no single-day filter, an
// operation type can be given, and a page may hold up to 200 rows.
Result<OperationListQuery> NormalizeFinancialOperationListQuery(std::string_view restaurant_id,
                                                                const ListFinancialOperationsCommand& cmd) {
  if (cmd.Offset < 0) return Fail(kErrInvalidDomainOperation, "financial operations offset must be non-negative");
  const std::string from(TrimSpace(cmd.BusinessDateFrom));
  const std::string to(TrimSpace(cmd.BusinessDateTo));
  if (!from.empty()) NORVA_TRY_VOID(ValidateBusinessDateFilter(from));
  if (!to.empty()) NORVA_TRY_VOID(ValidateBusinessDateFilter(to));
  if (!from.empty() && !to.empty() && from > to) {
    return Fail(kErrInvalidDomainOperation, "business_date_from must be before business_date_to");
  }
  // The type is compared as given, without trimming, and an empty one passes as no filter.
  if (!cmd.OperationType.empty() && cmd.OperationType != kOperationCancellation &&
      cmd.OperationType != kOperationRefund) {
    return Fail(kErrInvalidDomainOperation, "operation_type must be cancellation or refund");
  }
  return OperationListQuery{.RestaurantID = std::string(TrimSpace(restaurant_id)),
                            .CheckID = std::string(TrimSpace(cmd.CheckID)),
                            .BusinessDateFrom = from,
                            .BusinessDateTo = to,
                            .OperationType = cmd.OperationType,
                            .ShiftID = std::string(TrimSpace(cmd.ShiftID)),
                            .OriginalShiftID = std::string(TrimSpace(cmd.OriginalShiftID)),
                            .Limit = PageLimit(cmd.Limit, 200),
                            .Offset = static_cast<int>(std::min<std::int64_t>(cmd.Offset, INT32_MAX))};
}

}  // namespace lists

// Traces the request, checks the operator, normalizes the filters and reads the page, in that
// order. The trace comes before the permission check, so a denied request leaves one too.
Result<std::vector<ClosedOrderSummary>> Service::ListClosedOrders(const Context& ctx,
                                                                  const ListClosedOrdersCommand& cmd) {
  const shared::CommandMeta& meta = cmd;
  shared::Audit audit = lists::ListAudit("closed_orders.list", "order", meta);
  // Limit and offset are traced as sent, before any correction, and the check id only in masked
  // form.
  shared::AuditTrace(ctx, audit, "closed orders list requested",
                     {{"business_date_local", std::string(TrimSpace(cmd.BusinessDateLocal))},
                      {"check_id", logging::MaskID(cmd.CheckID)},
                      {"limit", cmd.Limit},
                      {"offset", cmd.Offset}});
  NORVA_TRY(shared::OperatorContext op, readingOperator(ctx, meta, "pos.check.view", audit, "closed orders list denied"));
  // Always the operator's restaurant, whatever the command carries.
  Result<order::ClosedOrderListQuery> query = lists::NormalizeClosedOrderListQuery(op.Employee.RestaurantID, cmd);
  // Rejected filters are recorded as an outcome before the error goes back, so that the trace
  // above doesn't stand without an ending.
  if (!query) {
    shared::AuditOutcome(ctx, audit, "closed orders list rejected", std::optional<Error>(query.error()));
    return Fail(query.error());
  }
  Result<std::vector<ClosedOrderSummary>> rows = repo_->ListClosedOrders(ctx, *query);
  // The outcome takes the result whether the read worked or not. order_count is the size of this
  // page, not of the whole list, and 0 when the read failed.
  shared::AuditOutcome(ctx, audit, "closed orders list completed", rows,
                       {{"order_count", rows ? static_cast<std::int64_t>(rows->size()) : 0}});
  return rows;
}

// Follows the same steps as ListClosedOrders, and adds a lookup when the filter names a check:
// that check must belong to the operator's restaurant before any operation is read.
Result<std::vector<Operation>> Service::ListFinancialOperationsAsOperator(const Context& ctx,
                                                                          const ListFinancialOperationsCommand& cmd) {
  const shared::CommandMeta& meta = cmd;
  shared::Audit audit = lists::ListAudit("financial_operation.list", "financial_operation", meta);
  const std::string masked_check = logging::MaskID(cmd.CheckID);
  shared::AuditTrace(ctx, audit, "financial operations list requested",
                     {{"check_id", masked_check},
                      {"operation_type", cmd.OperationType},
                      {"limit", cmd.Limit},
                      {"offset", cmd.Offset}});
  NORVA_TRY(shared::OperatorContext op, readingOperator(ctx, meta, "pos.check.view", audit, "financial operations list denied"));
  Result<OperationListQuery> query = lists::NormalizeFinancialOperationListQuery(op.Employee.RestaurantID, cmd);
  if (!query) {
    shared::AuditOutcome(ctx, audit, "financial operations list rejected", std::optional<Error>(query.error()));
    return Fail(query.error());
  }
  if (!query->CheckID.empty()) {
    // The lambda is called on the spot so that a failure of either read ends only the lambda. Both
    // failures then meet in the one test below, where they are audited before returning.
    Result<order::Order> order = [&]() -> Result<order::Order> {
      NORVA_TRY(Check check, repo_->GetCheck(ctx, query->CheckID));
      return repo_->GetOrder(ctx, check.OrderID);
    }();
    if (!order) {
      shared::AuditOutcome(ctx, audit, "financial operations list failed", std::optional<Error>(order.error()),
                           {{"check_id", masked_check}});
      return Fail(order.error());
    }
    // The restaurant is taken from the check's order. A check of another restaurant gives a
    // forbidden error, not an empty list, and the audit and the caller get the same error.
    if (order->RestaurantID != op.Employee.RestaurantID) {
      Error refused = Wrap(domainerror::kErrForbidden, "check is outside operator restaurant");
      shared::AuditOutcome(ctx, audit, "financial operations list denied", std::optional<Error>(refused),
                           {{"check_id", masked_check}});
      return Fail(refused);
    }
  }
  Result<std::vector<Operation>> rows = repo_->ListFinancialOperations(ctx, *query);
  shared::AuditOutcome(ctx, audit, "financial operations list completed", rows,
                       {{"check_id", masked_check},
                        {"operation_count", rows ? static_cast<std::int64_t>(rows->size()) : 0}});
  return rows;
}

// Serves callers that have a check id and no other filter: it packs the arguments into a command
// and goes through ListFinancialOperationsAsOperator, so permission, audit and paging rules stay
// in one place.
Result<std::vector<Operation>> Service::ListFinancialOperationsByCheckAsOperator(const Context& ctx,
                                                                                 std::string_view check_id,
                                                                                 std::int64_t limit,
                                                                                 std::int64_t offset,
                                                                                 const shared::CommandMeta& meta) {
  ListFinancialOperationsCommand cmd;
  // Assigns only the CommandMeta part of the command; the filters not set below keep their
  // defaults.
  static_cast<shared::CommandMeta&>(cmd) = meta;
  cmd.CheckID = std::string(check_id);
  cmd.Limit = limit;
  cmd.Offset = offset;
  return ListFinancialOperationsAsOperator(ctx, cmd);
}

}  // namespace norva::checkout::app

namespace norva::checkout::app {

namespace settlement_report {

// The days since the epoch of a YYYY-MM-DD calendar date, as given (not trimmed).
std::optional<std::int64_t> CalendarDay(std::string_view text) {
  if (!lists::ValidateBusinessDateFilter(text)) return std::nullopt;
  // The validation above has ruled out days such as 2023-02-30, so the conversion to sys_days is
  // exact. 1970-01-02 gives 1 and 2024-01-01 gives 19723.
  const std::chrono::year_month_day date{std::chrono::year(std::stoi(std::string(text.substr(0, 4)))),
                                         std::chrono::month(static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))))),
                                         std::chrono::day(static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2)))))};
  return std::chrono::sys_days(date).time_since_epoch().count();
}

}  // namespace settlement_report

// Both dates are required here, unlike in the lists, and must be exact: a surrounding space is
// refused. The dates are checked before a transaction is opened; the session check and the report
// read then share one.
Result<SettlementReport> Service::SettlementReportAsOperator(const Context& ctx, std::string_view restaurant_id,
                                                             std::string_view business_date_from,
                                                             std::string_view business_date_to,
                                                             const shared::CommandMeta& meta) {
  using namespace domainerror;
  (void)restaurant_id;  // always the operator's restaurant
  const std::optional<std::int64_t> from = settlement_report::CalendarDay(business_date_from);
  const std::optional<std::int64_t> to = settlement_report::CalendarDay(business_date_to);
  // The ends may lie at most 365 days apart, and may be equal. 2024-01-01 to 2024-12-31 is a
  // difference of 365 and passes; 2024-01-01 to 2025-01-01 is 366 and is refused. The optionals
  // are tested before they are read.
  if (!from || !to || *to < *from || *to - *from > 365) return Fail(kErrInvalidDomainOperation);
  return tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<SettlementReport> {
    NORVA_TRY(std::optional<shared::OperatorContext> op,
              shared::EnsureOperatorSession(tx_ctx, *repo_, settings_.Sessions, meta, "pos.order.view"));
    // The session check can succeed and still yield no operator, which is refused here before op
    // is read.
    if (!op) return Fail(kErrForbidden);
    return repo_->ReadSettlementReport(
        tx_ctx, SettlementReportQuery{.RestaurantID = op->Employee.RestaurantID,
                                      .BusinessDateFrom = std::string(business_date_from),
                                      .BusinessDateTo = std::string(business_date_to)});
  });
}

}  // namespace norva::checkout::app
