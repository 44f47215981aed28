/*
 * Defines the data that receipt templates can print, as plain records that each have a field table
 * next to them. For prechecks and tickets the data is first gathered in a snapshot, and
 * ProjectPrecheck or ProjectTicket copies it into the print context and adds the copy marker.
 * Kitchen tickets and cash session reports have a context but no snapshot here, so whoever fills
 * them sets the marker too. Lists inside a context hold smaller records, whose members become the
 * keys of each repeated section.
 */
#pragma once
// The print contexts: one record per document kind whose members are the values receipt templates
// use. Each record's field table serves both the template engine (every member reachable under its
// member name and its JSON key) and the record's JSON form. Money is integer minor units, formatted
// only by the template's money pipe with the context's currency display profile.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/json/record.h"

namespace norva::receipt::engine {

// Printed text, not a flag: templates receive it through the CopyMarker member of a context, which
// stays empty for an original.
inline constexpr char kCopyMarker[] = "COPY";

// --- prechecks and checks

struct PrecheckModifier {
  std::string Name;
  std::int64_t PriceMinor = 0;
};
// Each entry ties a member to its JSON key, and templates may use either name, as {{.PriceMinor}}
// or {{.price_minor}}. Renaming one of them therefore breaks templates that use it, and does so
// silently, because an unknown key prints as empty text.
NORVA_JSON_RECORD(PrecheckModifier, (Name, "name"), (PriceMinor, "price_minor"));

// One sold item, and the scope of a {each:lines} section. It has no currency members: the money
// pipe takes the digits and the symbol from the context around it. The record must stay an
// aggregate, since it is also built with designated initialisers, and those have to follow the
// order in which the members are declared.
struct PrecheckLine {
  std::string Name;
  std::string GuestLabel;
  std::int64_t Quantity = 0;
  // Held beside the line total, and nothing in this record ties the two together. A template
  // prints each as it was filled in, with no multiplication by Quantity.
  std::int64_t UnitPriceMinor = 0;
  std::int64_t TotalMinor = 0;
  std::vector<PrecheckModifier> Modifiers;
  bool IsService = false;
  bool QREnabled = false;
};
// A member left out of this table cannot be reached from a template, even though it compiles and
// can be filled. GuestLabel is the one entry that carries kOmitEmpty.
NORVA_JSON_RECORD(PrecheckLine, (Name, "name"), (GuestLabel, "guest_label", kOmitEmpty), (Quantity, "quantity"),
                  (UnitPriceMinor, "unit_price_minor"), (TotalMinor, "total_minor"), (Modifiers, "modifiers"),
                  (IsService, "is_service"), (QREnabled, "qr_enabled"));

// An item of the Taxes list. Unlike discounts and named fees, it carries two amounts, so a
// template can print the base beside the tax.
struct TaxComponent {
  std::string Name;
  std::int64_t BaseMinor = 0;
  std::int64_t AmountMinor = 0;
};
NORVA_JSON_RECORD(TaxComponent, (Name, "name"), (BaseMinor, "base_minor"), (AmountMinor, "amount_minor"));

// An item of the Discounts list. It has the same members as a named fee but is a type of its own,
// so the two lists cannot be assigned to each other by mistake.
struct DiscountComponent {
  std::string Name;
  std::int64_t AmountMinor = 0;
};
NORVA_JSON_RECORD(DiscountComponent, (Name, "name"), (AmountMinor, "amount_minor"));

// An item of the NamedFees list, which a template repeats with {each:named_fees} or
// {each:NamedFees}.
struct NamedFeeComponent {
  std::string Name;
  std::int64_t AmountMinor = 0;
};
NORVA_JSON_RECORD(NamedFeeComponent, (Name, "name"), (AmountMinor, "amount_minor"));

// The element records of a precheck snapshot have the members and keys of their print counterparts.
using PrecheckSnapshotModifier = PrecheckModifier;
using PrecheckSnapshotLine = PrecheckLine;
using TaxSnapshot = TaxComponent;
using DiscountSnapshot = DiscountComponent;
using NamedFeeSnapshot = NamedFeeComponent;

// What a precheck or a check prints, gathered before the copy marker is set (ProjectPrecheck).
struct PrecheckSnapshot {
  std::string DocumentType;  // "precheck" for both prechecks and checks; not projected
  std::string PrecheckNumber;
  std::string RestaurantName;
  std::string RestaurantAddress;
  std::string CashierName;
  std::int64_t ShiftNumber = 0;
  std::string BusinessDate;
  std::string OpenedAt;
  std::string PrintedAt;
  std::string CurrencyCode;
  // Optional because 0 is a real setting, for a currency printed without decimals, and must differ
  // from "not known". The money pipe needs a value from 0 to 4 and otherwise fails the whole
  // render.
  std::optional<int> CurrencyMinorUnitDigits;
  std::string CurrencySymbol;
  // The totals are stored values, and the projection neither adds them up nor checks them against
  // Lines, Taxes or Discounts.
  std::int64_t SubtotalMinor = 0;
  std::int64_t DiscountTotalMinor = 0;
  std::int64_t SurchargeTotalMinor = 0;
  std::int64_t TaxTotalMinor = 0;
  std::int64_t TotalMinor = 0;
  std::int64_t ProviderCommissionTotalMinor = 0;
  std::int64_t IncludedFeeTotalMinor = 0;
  std::vector<PrecheckSnapshotLine> Lines;
  std::vector<TaxSnapshot> Taxes;
  std::vector<DiscountSnapshot> Discounts;
  std::vector<NamedFeeSnapshot> NamedFees;
  // The snapshot holds only the flag. The marker text is derived from it during projection, so it
  // has no member here.
  bool IsCopy = false;
};
// The table includes document_type, which the print context lacks. The other keys match those of
// PrecheckPrintContext, where copy_marker is added.
NORVA_JSON_RECORD(PrecheckSnapshot, (DocumentType, "document_type"), (PrecheckNumber, "precheck_number"),
                  (RestaurantName, "restaurant_name"), (RestaurantAddress, "restaurant_address"),
                  (CashierName, "cashier_name"), (ShiftNumber, "shift_number"), (BusinessDate, "business_date"),
                  (OpenedAt, "opened_at"), (PrintedAt, "printed_at"), (CurrencyCode, "currency_code"),
                  (CurrencyMinorUnitDigits, "currency_minor_unit_digits", kOmitEmpty),
                  (CurrencySymbol, "currency_symbol", kOmitEmpty), (SubtotalMinor, "subtotal_minor"),
                  (DiscountTotalMinor, "discount_total_minor"), (SurchargeTotalMinor, "surcharge_total_minor"),
                  (TaxTotalMinor, "tax_total_minor"), (TotalMinor, "total_minor"),
                  (ProviderCommissionTotalMinor, "provider_commission_total_minor"),
                  (IncludedFeeTotalMinor, "included_fee_total_minor"), (Lines, "lines"), (Taxes, "taxes"),
                  (Discounts, "discounts"), (NamedFees, "named_fees"), (IsCopy, "is_copy"));

// The print context of prechecks and checks.
struct PrecheckPrintContext {
  // Members here correspond by name to those of PrecheckSnapshot, though in a different order. The
  // projection assigns them by name, so the order of the two records may differ freely.
  std::string RestaurantName;
  std::string RestaurantAddress;
  std::string CashierName;
  std::int64_t ShiftNumber = 0;
  std::string BusinessDate;
  std::string OpenedAt;
  std::string PrecheckNumber;
  // An empty list makes {if:lines} false and a {each:lines} section print nothing, so a template
  // needs no other test for it.
  std::vector<PrecheckLine> Lines;
  std::int64_t SubtotalMinor = 0;
  std::int64_t DiscountTotalMinor = 0;
  std::int64_t SurchargeTotalMinor = 0;
  std::int64_t TaxTotalMinor = 0;
  std::int64_t TotalMinor = 0;
  std::int64_t ProviderCommissionTotalMinor = 0;
  std::int64_t IncludedFeeTotalMinor = 0;
  std::string CurrencyCode;
  // Read by the money pipe from the document even inside a section. With 2 here, a line total of
  // 15000 prints as 150,00 followed by the symbol.
  std::optional<int> CurrencyMinorUnitDigits;
  std::string CurrencySymbol;
  std::vector<TaxComponent> Taxes;
  std::vector<DiscountComponent> Discounts;
  std::vector<NamedFeeComponent> NamedFees;
  // A template can test this with {if:is_copy}, or print CopyMarker directly and get no text on an
  // original.
  bool IsCopy = false;
  std::string CopyMarker;
  std::string PrintedAt;
};
// The snake_case keys are shared with the snapshot's table, so a key means the same value in both
// JSON forms. The pipe looks up currency_minor_unit_digits and currency_symbol by exactly these
// keys, so renaming either would make money amounts fail to render.
NORVA_JSON_RECORD(PrecheckPrintContext, (RestaurantName, "restaurant_name"), (RestaurantAddress, "restaurant_address"),
                  (CashierName, "cashier_name"), (ShiftNumber, "shift_number"), (BusinessDate, "business_date"),
                  (OpenedAt, "opened_at"), (PrecheckNumber, "precheck_number"), (Lines, "lines"),
                  (SubtotalMinor, "subtotal_minor"), (DiscountTotalMinor, "discount_total_minor"),
                  (SurchargeTotalMinor, "surcharge_total_minor"), (TaxTotalMinor, "tax_total_minor"),
                  (TotalMinor, "total_minor"), (ProviderCommissionTotalMinor, "provider_commission_total_minor"),
                  (IncludedFeeTotalMinor, "included_fee_total_minor"), (CurrencyCode, "currency_code"),
                  (CurrencyMinorUnitDigits, "currency_minor_unit_digits", kOmitEmpty),
                  (CurrencySymbol, "currency_symbol", kOmitEmpty), (Taxes, "taxes"), (Discounts, "discounts"),
                  (NamedFees, "named_fees"), (IsCopy, "is_copy"), (CopyMarker, "copy_marker"),
                  (PrintedAt, "printed_at"));

// The context of the snapshot: every member copied as it stands (lists always present), and the copy
// marker "COPY" for a copy. Never fails.
PrecheckPrintContext ProjectPrecheck(const PrecheckSnapshot& snapshot);

// --- entrance tickets

// What an entrance ticket prints, gathered before the copy marker is set (ProjectTicket).
struct ServiceTicketSnapshot {
  std::string DocumentType;  // "ticket"; not projected
  std::string TicketNumber;
  std::string TicketDisplayNumber;
  // Plain text for the template to place in a QR directive, as in {qr:size=4:{{.qr_payload}}}.
  // Braces or marks inside it are not read as template syntax once it is filled in.
  std::string QRPayload;
  std::string ServiceName;
  std::string CategoryName;
  std::int64_t PriceMinor = 0;
  std::string CurrencyCode;
  std::optional<int> CurrencyMinorUnitDigits;
  std::string CurrencySymbol;
  // Date and time arrive as finished text in separate members, and the projection does no time
  // zone conversion; Timezone is copied along as one more text.
  std::string SaleDateLocal;
  std::string SaleTimeLocal;
  std::string Timezone;
  std::string ValidityMode;
  // Kept apart from empty text by being optional, and carried into the context in the same state.
  std::optional<std::string> ValidityDateLocal;
  std::string RestaurantName;
  std::string RestaurantAddress;
  std::string CashierName;
  std::int64_t ShiftNumber = 0;
  std::string BusinessDate;
  bool IsCopy = false;
};
// Both optional members are listed, but only CurrencyMinorUnitDigits has kOmitEmpty;
// ValidityDateLocal is entered without it.
NORVA_JSON_RECORD(ServiceTicketSnapshot, (DocumentType, "document_type"), (TicketNumber, "ticket_number"),
                  (TicketDisplayNumber, "ticket_display_number"), (QRPayload, "qr_payload"),
                  (ServiceName, "service_name"), (CategoryName, "category_name"), (PriceMinor, "price_minor"),
                  (CurrencyCode, "currency_code"), (CurrencyMinorUnitDigits, "currency_minor_unit_digits", kOmitEmpty),
                  (CurrencySymbol, "currency_symbol", kOmitEmpty), (SaleDateLocal, "sale_date_local"),
                  (SaleTimeLocal, "sale_time_local"), (Timezone, "timezone"), (ValidityMode, "validity_mode"),
                  (ValidityDateLocal, "validity_date_local"), (RestaurantName, "restaurant_name"),
                  (RestaurantAddress, "restaurant_address"), (CashierName, "cashier_name"),
                  (ShiftNumber, "shift_number"), (BusinessDate, "business_date"), (IsCopy, "is_copy"));

// The scope for entrance ticket templates. It holds one service with one price and no list, so its
// templates have nothing to repeat with a section. It differs from the snapshot in lacking
// DocumentType and in having CopyMarker.
struct ServiceTicketPrintContext {
  std::string TicketNumber;
  std::string TicketDisplayNumber;
  std::string QRPayload;
  std::string ServiceName;
  std::string CategoryName;
  std::int64_t PriceMinor = 0;
  std::string CurrencyCode;
  std::optional<int> CurrencyMinorUnitDigits;
  std::string CurrencySymbol;
  std::string SaleDateLocal;
  std::string SaleTimeLocal;
  std::string Timezone;
  std::string ValidityMode;
  // Without a value the key is still known: {{.validity_date_local}} prints nothing and
  // {if:validity_date_local} hides its body. A template can thus drop the caption together with
  // the date.
  std::optional<std::string> ValidityDateLocal;  // absent when the unit has none
  std::string RestaurantName;
  std::string RestaurantAddress;
  std::string CashierName;
  std::int64_t ShiftNumber = 0;
  std::string BusinessDate;
  bool IsCopy = false;
  // Set by ProjectTicket from IsCopy. Code that changes IsCopy afterwards has to change this as
  // well.
  std::string CopyMarker;
};
// The same rule as for the other contexts: a new member needs its entry here, and also an
// assignment in ProjectTicket, before a template can print its value.
NORVA_JSON_RECORD(ServiceTicketPrintContext, (TicketNumber, "ticket_number"),
                  (TicketDisplayNumber, "ticket_display_number"), (QRPayload, "qr_payload"),
                  (ServiceName, "service_name"), (CategoryName, "category_name"), (PriceMinor, "price_minor"),
                  (CurrencyCode, "currency_code"), (CurrencyMinorUnitDigits, "currency_minor_unit_digits", kOmitEmpty),
                  (CurrencySymbol, "currency_symbol", kOmitEmpty), (SaleDateLocal, "sale_date_local"),
                  (SaleTimeLocal, "sale_time_local"), (Timezone, "timezone"), (ValidityMode, "validity_mode"),
                  (ValidityDateLocal, "validity_date_local"), (RestaurantName, "restaurant_name"),
                  (RestaurantAddress, "restaurant_address"), (CashierName, "cashier_name"),
                  (ShiftNumber, "shift_number"), (BusinessDate, "business_date"), (IsCopy, "is_copy"),
                  (CopyMarker, "copy_marker"));

// The ticket counterpart of ProjectPrecheck. Never fails.
ServiceTicketPrintContext ProjectTicket(const ServiceTicketSnapshot& snapshot);

// --- kitchen service tickets

struct KitchenServicePrintLine {
  // An item of a kitchen ticket's Lines. Comment and Course are plain texts that may be empty, and
  // a template can guard them with {if:comment} or {if:course}, since blank text counts as false.
  std::string Name;
  std::int64_t Quantity = 0;
  std::string Comment;
  std::string Course;
};
NORVA_JSON_RECORD(KitchenServicePrintLine, (Name, "name"), (Quantity, "quantity"), (Comment, "comment"),
                  (Course, "course"));

// The scope for kitchen templates. It carries no amounts and no currency profile, so the money
// pipe has no digits to work with and would fail the render of any kitchen template that used it.
struct KitchenServicePrintContext {
  std::string OrderNumber;
  std::string TableName;
  std::string FloorPlanName;
  std::string WaiterName;
  std::string SectionID;
  std::string SectionName;
  std::string PrintedAt;
  std::vector<KitchenServicePrintLine> Lines;
  // A kitchen ticket is never reprinted; it prints as a copy only when it is sent again after an
  // attempt that may have printed it already.
  bool IsCopy = false;
  // No projection in this header fills this context, so the marker has to be set together with
  // IsCopy. The defaults agree with each other: not a copy, and no marker.
  std::string CopyMarker;
};
NORVA_JSON_RECORD(KitchenServicePrintContext, (OrderNumber, "order_number"), (TableName, "table_name"),
                  (FloorPlanName, "floor_plan_name"), (WaiterName, "waiter_name"), (SectionID, "section_id"),
                  (SectionName, "section_name"), (PrintedAt, "printed_at"), (Lines, "lines"), (IsCopy, "is_copy"),
                  (CopyMarker, "copy_marker"));

// --- cash session reports

struct CashSessionReportPaymentLine {
  // An item of PaymentMethods. RefundMinor and NetMinor exist in the report as well, and inside
  // {each:payment_methods} the inner scope wins, so {{.net_minor}} is the figure of this method
  // and not the total of the session.
  std::string Method;
  std::string MethodName;
  bool AffectsCashDrawer = false;
  std::int64_t CapturedMinor = 0;
  std::int64_t RefundMinor = 0;
  std::int64_t NetMinor = 0;
};
NORVA_JSON_RECORD(CashSessionReportPaymentLine, (Method, "method"), (MethodName, "method_name"),
                  (AffectsCashDrawer, "affects_cash_drawer"), (CapturedMinor, "captured_minor"),
                  (RefundMinor, "refund_minor"), (NetMinor, "net_minor"));

// An item of DrawerBreakdown, one per kind of event, with an amount and a count side by side. A
// template can use {if:is_monetary} to print the amount only where it applies.
struct CashSessionReportDrawerLine {
  std::string EventType;
  std::int64_t AmountMinor = 0;
  std::int64_t EventCount = 0;
  bool IsMonetary = false;  // "cash_in" and "cash_out"
};
NORVA_JSON_RECORD(CashSessionReportDrawerLine, (EventType, "event_type"), (AmountMinor, "amount_minor"),
                  (EventCount, "event_count"), (IsMonetary, "is_monetary"));

// The scope for cash session reports, the widest of the contexts. All figures are stored as given:
// nothing here computes a variance, a net amount or a sum over the lists, so whoever fills the
// record must keep them consistent.
struct CashSessionReportPrintContext {
  std::string RestaurantName;
  std::string SalesPointName;
  std::string SalesPointLabel;
  std::string DeviceID;
  std::string DeviceName;
  std::string CashierName;
  std::string CashSessionID;
  std::string CashSessionShortID;
  std::int64_t SessionNumber = 0;
  std::string BusinessDate;
  std::string OpenedAt;
  std::string ClosedAt;
  std::string Status;
  std::string CurrencyCode;
  std::optional<int> CurrencyMinorUnitDigits;
  std::string CurrencySymbol;
  std::int64_t OpeningCashMinor = 0;
  std::int64_t ExpectedCashMinor = 0;
  // The expected cash before and after a withdrawal are separate members beside ExpectedCashMinor,
  // so a template picks the one it needs and does no arithmetic.
  std::int64_t ExpectedCashBeforeWithdrawalMinor = 0;
  std::string WithdrawalMode;
  std::int64_t WithdrawalAmountMinor = 0;
  std::int64_t ExpectedCashAfterWithdrawalMinor = 0;
  std::int64_t ActualCashMinor = 0;
  // Goes with ActualCashMinor, a plain integer whose default 0 looks the same as a counted 0.
  // Templates should test this flag, because {if:actual_cash_minor} is false for both.
  bool HasActualCash = false;
  std::int64_t VarianceMinor = 0;
  // The same pairing for VarianceMinor. A variance of exactly 0 is a result worth printing, but
  // {if:variance_minor} would hide it, while {if:has_variance} does not.
  bool HasVariance = false;
  std::int64_t GrossMinor = 0;
  std::int64_t RefundMinor = 0;
  std::int64_t CancellationMinor = 0;
  std::int64_t NetMinor = 0;
  std::int64_t CheckCount = 0;
  std::int64_t RefundedCheckCount = 0;
  std::int64_t CancelledOperationCount = 0;
  std::int64_t CashDrawerInMinor = 0;
  std::int64_t CashDrawerOutMinor = 0;
  std::int64_t CashDrawerEventCount = 0;
  bool CashierConfirmed = false;
  bool Incomplete = false;
  std::string FreshnessMarker;
  std::string PrintedAt;
  bool IsCopy = false;
  // Filled by the code that builds the report, together with IsCopy, as for kitchen tickets.
  std::string CopyMarker;
  std::vector<CashSessionReportPaymentLine> PaymentMethods;
  std::vector<CashSessionReportDrawerLine> DrawerBreakdown;
};
// The two lists come last, but the order of entries does not matter to a template, which finds
// them by name. Each list needs a record with a field table of its own, so that its items can
// serve as scopes.
NORVA_JSON_RECORD(CashSessionReportPrintContext, (RestaurantName, "restaurant_name"),
                  (SalesPointName, "sales_point_name"), (SalesPointLabel, "sales_point_label"), (DeviceID, "device_id"),
                  (DeviceName, "device_name"), (CashierName, "cashier_name"), (CashSessionID, "cash_session_id"),
                  (CashSessionShortID, "cash_session_short_id"), (SessionNumber, "session_number"),
                  (BusinessDate, "business_date"), (OpenedAt, "opened_at"), (ClosedAt, "closed_at"), (Status, "status"),
                  (CurrencyCode, "currency_code"), (CurrencyMinorUnitDigits, "currency_minor_unit_digits", kOmitEmpty),
                  (CurrencySymbol, "currency_symbol", kOmitEmpty), (OpeningCashMinor, "opening_cash_minor"),
                  (ExpectedCashMinor, "expected_cash_minor"),
                  (ExpectedCashBeforeWithdrawalMinor, "expected_cash_before_withdrawal_minor"),
                  (WithdrawalMode, "withdrawal_mode", kOmitEmpty), (WithdrawalAmountMinor, "withdrawal_amount_minor"),
                  (ExpectedCashAfterWithdrawalMinor, "expected_cash_after_withdrawal_minor"),
                  (ActualCashMinor, "actual_cash_minor"), (HasActualCash, "has_actual_cash"),
                  (VarianceMinor, "variance_minor"), (HasVariance, "has_variance"), (GrossMinor, "gross_minor"),
                  (RefundMinor, "refund_minor"), (CancellationMinor, "cancellation_minor"), (NetMinor, "net_minor"),
                  (CheckCount, "check_count"), (RefundedCheckCount, "refunded_check_count"),
                  (CancelledOperationCount, "cancelled_operation_count"), (CashDrawerInMinor, "cash_drawer_in_minor"),
                  (CashDrawerOutMinor, "cash_drawer_out_minor"), (CashDrawerEventCount, "cash_drawer_event_count"),
                  (CashierConfirmed, "cashier_confirmed"), (Incomplete, "incomplete"),
                  (FreshnessMarker, "freshness_marker"), (PrintedAt, "printed_at"), (IsCopy, "is_copy"),
                  (CopyMarker, "copy_marker"), (PaymentMethods, "payment_methods"),
                  (DrawerBreakdown, "drawer_breakdown"));

}  // namespace norva::receipt::engine
