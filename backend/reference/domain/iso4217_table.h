#pragma once
// The ISO 4217 currency table compiled into the program. The build generates its definition from the
// pinned ISO list (third_party/currency-codes/data.js, see tools/currencygen); the active currency
// catalogue (currency.h) is built from it once at start.

#include <span>
#include <string_view>

namespace norva::reference {

// One entry as the ISO list has it.
struct ISO4217Entry {
  std::string_view AlphaCode;  // as written in the list
  int NumericCode = 0;         // 0 when the list gives no decimal number
  int MinorUnit = -1;          // -1 when the list gives none
};

// Every entry of the ISO list, in the list's order.
std::span<const ISO4217Entry> ISO4217Table();

}  // namespace norva::reference
