/*
 * Decides which currency codes are accepted and how amounts in a currency are displayed. The ISO
 * 4217 table is filtered once into a catalogue keyed by normalized code, which the code lookups
 * share. Synced profiles are a separate source: display data comes from them alone, and a missing
 * profile is an error even when the catalogue knows the code.
 */
#include "backend/reference/domain/currency.h"

#include <algorithm>
#include <array>

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"

namespace norva::reference {

namespace currency {

// ISO 4217 lists these with no applicable minor unit; they are no currency a restaurant sells in.
constexpr std::array<std::string_view, 13> kNoMinorUnitCodes = {
    "XAU", "XAG", "XPD", "XPT",                       // precious metals
    "XDR", "XUA", "XSU",                              // accounting units
    "XBA", "XBB", "XBC", "XBD",                       // bond-market units
    "XTS", "XXX",                                     // testing, no currency
};

bool HasNoMinorUnit(std::string_view code) {
  return std::find(kNoMinorUnitCodes.begin(), kNoMinorUnitCodes.end(), code) != kNoMinorUnitCodes.end();
}

// Catalogue keys and lookups both go through this, so " rub " finds "RUB". A change here must keep
// applying to both sides.
std::string NormalizeCode(std::string_view code) { return ToUpperASCII(TrimSpace(code)); }

}  // namespace currency

Status CurrencyProfile::Validate() const {
  using domainerror::kErrInvalidDomainOperation;
  // The length is measured on a trimmed copy; the method is const and leaves the fields as they
  // are, blanks included.
  if (TrimSpace(AlphaCode).size() != 3) {
    return Fail(kErrInvalidDomainOperation, "currency_alpha_code must be ISO 4217 alpha-3");
  }
  if (NumericCode <= 0) return Fail(kErrInvalidDomainOperation, "currency_code must be positive");
  if (MinorUnitDigits < 0 || MinorUnitDigits > 4) {
    return Fail(kErrInvalidDomainOperation, "minor_unit must be between 0 and 4");
  }
  if (TrimSpace(DisplayName).empty() || TrimSpace(Symbol).empty()) {
    return Fail(kErrInvalidDomainOperation, "currency display name and symbol are required");
  }
  return Ok();
}

CurrencyCatalogMap BuildCurrencyCatalog(std::span<const ISO4217Entry> table) {
  CurrencyCatalogMap catalog;
  for (const ISO4217Entry& entry : table) {
    std::string code = currency::NormalizeCode(entry.AlphaCode);
    // Unusable rows are skipped without an error. The length is tested after normalization, so
    // blanks around a code do not exclude it.
    if (code.size() != 3 || entry.NumericCode <= 0 || entry.MinorUnit < 0 || entry.MinorUnit > 4) continue;
    if (currency::HasNoMinorUnit(code)) continue;
    // If two rows share a code, the later one replaces the earlier.
    catalog[code] = CurrencyCatalogProfile{entry.NumericCode, code, entry.MinorUnit};
  }
  return catalog;
}

const CurrencyCatalogMap& CurrencyCatalog() {
  // Built on the first call; C++ runs this initialisation once even when threads race for it. The
  // map is const and lives until the program ends, so the reference and iterators into it stay
  // valid.
  static const CurrencyCatalogMap catalog = BuildCurrencyCatalog(ISO4217Table());
  return catalog;
}

Status InitCurrencyCatalog() {
  // Forces the build and reports an empty catalogue directly; otherwise it would show only as
  // every code being unsupported.
  if (CurrencyCatalog().empty()) return Fail(Error::New("active ISO 4217 currency catalog is empty"));
  return Ok();
}

std::optional<CurrencyCatalogProfile> CurrencyProfileByCode(std::string_view code) {
  const CurrencyCatalogMap& catalog = CurrencyCatalog();
  auto it = catalog.find(currency::NormalizeCode(code));
  if (it == catalog.end()) return std::nullopt;
  return it->second;
}

Result<std::string> ValidateCurrencyCode(std::string_view code) {
  std::string normalized = currency::NormalizeCode(code);
  auto it = CurrencyCatalog().find(normalized);
  if (it == CurrencyCatalog().end()) return Fail(Errorf("unsupported currency code {}", Quote(normalized)));
  // Returns the catalogue's spelling, so " rub " comes back as "RUB"; callers should keep this
  // value instead of their input.
  return it->second.AlphaCode;
}

Result<CurrencyDisplay> ResolveCurrencyDisplay(const Context& ctx, CurrencyReader* reader, std::string_view code) {
  // A null reader and a profile that was not found end in the same error below, while a failed
  // read returns its own error.
  if (reader != nullptr) {
    NORVA_TRY(std::optional<CurrencyProfile> profile, reader->GetCurrencyProfile(ctx, code));
    if (profile) return CurrencyDisplay{profile->MinorUnitDigits, profile->Symbol};
  }
  return Fail(domainerror::kErrDomainInvariantViolation,
              "currency profile is not synced for currency " + Quote(currency::NormalizeCode(code)));
}

}  // namespace norva::reference
