#pragma once
// Currencies: the profiles the cloud sends, the profile POS clients are shown, and the active ISO 4217
// catalogue that currency codes are checked against.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backend/reference/domain/iso4217_table.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/json/record.h"

namespace norva::reference {

// A currency profile of the cloud's currency payload.
struct CurrencyProfile {
  int NumericCode = 0;
  std::string AlphaCode;
  int MinorUnitDigits = 0;
  std::string DisplayName;
  std::string Symbol;
  std::string CurrBasicName;
  std::string CurrAddName;
  bool ShowAdd = false;
  bool ShowCurrencyBasicName = false;
  std::string Locale;

  // Checks, in order: a trimmed alpha code of three bytes, a positive numeric code, minor unit digits
  // 0..4, a display name and a symbol; each failure wraps the invalid-operation kind. Letters and case
  // of the alpha code are left to the table's own check.
  Status Validate() const;
};
NORVA_JSON_RECORD(CurrencyProfile, (NumericCode, "currency_code"), (AlphaCode, "currency_alpha_code"),
                  (MinorUnitDigits, "minor_unit"), (DisplayName, "currency_iso_name"), (Symbol, "currency_symbol"),
                  (CurrBasicName, "curr_basic_name", kOmitEmpty), (CurrAddName, "curr_add_name", kOmitEmpty),
                  (ShowAdd, "show_add", kOmitEmpty), (ShowCurrencyBasicName, "show_currency_basic_name", kOmitEmpty),
                  (Locale, "locale", kOmitEmpty));

// The currency profile answered to POS clients.
struct EffectiveCurrencyProfile {
  std::string AlphaCode;
  std::string Symbol;
  int MinorUnitDigits = 0;
  std::string Locale;
  std::string DisplayName;
};
NORVA_JSON_RECORD(EffectiveCurrencyProfile, (AlphaCode, "currency_code"), (Symbol, "symbol"),
                  (MinorUnitDigits, "minor_unit_digits"), (Locale, "locale", kOmitEmpty),
                  (DisplayName, "display_name", kOmitEmpty));

// One currency of the active catalogue.
struct CurrencyCatalogProfile {
  int NumericCode = 0;
  std::string AlphaCode;
  int MinorUnit = 0;
};

// Upper-case alpha code to catalogue entry.
using CurrencyCatalogMap = std::unordered_map<std::string, CurrencyCatalogProfile>;

// The active catalogue of an ISO 4217 table: entries whose trimmed, upper-cased alpha code has three
// characters, whose numeric code is positive and whose minor unit is 0..4, less the codes that have no
// minor unit in ISO 4217 (precious metals, accounting and bond-market units, XTS and XXX).
CurrencyCatalogMap BuildCurrencyCatalog(std::span<const ISO4217Entry> table);

// The catalogue of the compiled ISO 4217 table, built on first use and never changed afterwards.
const CurrencyCatalogMap& CurrencyCatalog();

// Builds the catalogue; called once at start, before anything is served. An empty catalogue is the
// error "active ISO 4217 currency catalog is empty", which stops the process.
Status InitCurrencyCatalog();

// The catalogue entry of the trimmed, upper-cased code.
std::optional<CurrencyCatalogProfile> CurrencyProfileByCode(std::string_view code);

// The catalogue's alpha code for the trimmed, upper-cased code, or the plain error
// "unsupported currency code \"...\"".
Result<std::string> ValidateCurrencyCode(std::string_view code);

// Reads the synced currency profiles; nullopt when none is synced for the code.
class CurrencyReader {
 public:
  virtual ~CurrencyReader() = default;
  virtual Result<std::optional<CurrencyProfile>> GetCurrencyProfile(const Context& ctx, std::string_view code) = 0;
};

// How printed amounts of a currency are shown.
struct CurrencyDisplay {
  int MinorUnitDigits = 0;
  std::string Symbol;
};

// The synced profile's minor unit digits and symbol. Without a reader, or without a synced profile,
// the domain-invariant error "currency profile is not synced for currency ..."; the built-in catalogue
// is never used in its place.
Result<CurrencyDisplay> ResolveCurrencyDisplay(const Context& ctx, CurrencyReader* reader, std::string_view code);

}  // namespace norva::reference
