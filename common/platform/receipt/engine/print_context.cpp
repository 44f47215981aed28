/*
 * Turns the gathered snapshot of a precheck or a ticket into the context its template reads. Both
 * projections are plain member-by-member copies that share one helper for the copy marker, and
 * neither changes its snapshot.
 */
#include "common/platform/receipt/engine/print_context.h"

namespace norva::receipt::engine {

namespace print_context {

std::string CopyMarkerOf(bool is_copy) { return is_copy ? kCopyMarker : ""; }

}  // namespace print_context

// A member added to both records must also be added here by hand; if forgotten, it compiles and
// prints its default.
PrecheckPrintContext ProjectPrecheck(const PrecheckSnapshot& s) {
  PrecheckPrintContext c;
  c.RestaurantName = s.RestaurantName;
  c.RestaurantAddress = s.RestaurantAddress;
  c.CashierName = s.CashierName;
  c.ShiftNumber = s.ShiftNumber;
  c.BusinessDate = s.BusinessDate;
  c.OpenedAt = s.OpenedAt;
  c.PrecheckNumber = s.PrecheckNumber;
  // Assigns directly because the snapshot's line type is an alias of PrecheckLine.
  c.Lines = s.Lines;
  c.SubtotalMinor = s.SubtotalMinor;
  c.DiscountTotalMinor = s.DiscountTotalMinor;
  c.SurchargeTotalMinor = s.SurchargeTotalMinor;
  c.TaxTotalMinor = s.TaxTotalMinor;
  c.TotalMinor = s.TotalMinor;
  c.ProviderCommissionTotalMinor = s.ProviderCommissionTotalMinor;
  c.IncludedFeeTotalMinor = s.IncludedFeeTotalMinor;
  c.CurrencyCode = s.CurrencyCode;
  // An absent value stays absent and is not replaced by a guess.
  c.CurrencyMinorUnitDigits = s.CurrencyMinorUnitDigits;
  c.CurrencySymbol = s.CurrencySymbol;
  c.Taxes = s.Taxes;
  c.Discounts = s.Discounts;
  c.NamedFees = s.NamedFees;
  c.IsCopy = s.IsCopy;
  c.CopyMarker = print_context::CopyMarkerOf(s.IsCopy);
  c.PrintedAt = s.PrintedAt;
  return c;
}

ServiceTicketPrintContext ProjectTicket(const ServiceTicketSnapshot& s) {
  ServiceTicketPrintContext c;
  c.TicketNumber = s.TicketNumber;
  c.TicketDisplayNumber = s.TicketDisplayNumber;
  c.QRPayload = s.QRPayload;
  c.ServiceName = s.ServiceName;
  c.CategoryName = s.CategoryName;
  c.PriceMinor = s.PriceMinor;
  c.CurrencyCode = s.CurrencyCode;
  c.CurrencyMinorUnitDigits = s.CurrencyMinorUnitDigits;
  c.CurrencySymbol = s.CurrencySymbol;
  c.SaleDateLocal = s.SaleDateLocal;
  c.SaleTimeLocal = s.SaleTimeLocal;
  c.Timezone = s.Timezone;
  c.ValidityMode = s.ValidityMode;
  c.ValidityDateLocal = s.ValidityDateLocal;
  c.RestaurantName = s.RestaurantName;
  c.RestaurantAddress = s.RestaurantAddress;
  c.CashierName = s.CashierName;
  c.ShiftNumber = s.ShiftNumber;
  c.BusinessDate = s.BusinessDate;
  c.IsCopy = s.IsCopy;
  // Derived from IsCopy, so the flag and the printed marker cannot disagree.
  c.CopyMarker = print_context::CopyMarkerOf(s.IsCopy);
  return c;
}

}  // namespace norva::receipt::engine
