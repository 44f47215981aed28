/*
 * Decodes stored precheck JSON into plain structs. One Reader walks the whole document, and its
 * nested list callbacks all share that Reader and so its single ok flag. A bad member does not
 * stop the walk: its field keeps its default, reading goes on, and the flag is checked once at the
 * end, so a caller gets either a complete snapshot or an error. A second function cuts the
 * embedded precheck out of a check snapshot as text, which can then be passed to the first.
 */
#include "backend/printing/app/stored_snapshot.h"

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::printing::app {

namespace stored_snapshot {

using json::Json;

// One reading pass: the first member of the wrong type marks the whole document invalid.
class Reader {
 public:
  // Meaningful only after the last read, since any later call may still clear the flag; nothing
  // sets it back to true.
  bool ok() const { return ok_; }
  // For callbacks that check an element's type themselves, as the line_ids one does.
  void MarkInvalid() { ok_ = false; }

  // A missing or null member leaves out untouched, so the default set by the struct is what
  // survives. The other member readers follow the same rule.
  void Text(const Json& obj, const char* key, std::string& out) {
    const Json* v = Member(obj, key);
    if (v == nullptr) return;
    if (!v->is_string()) {
      ok_ = false;
      return;
    }
    out = v->get<std::string>();
  }

  // Absent and null both leave the optional empty, while an empty JSON string gives an engaged
  // optional holding "".
  void OptionalText(const Json& obj, const char* key, std::optional<std::string>& out) {
    const Json* v = Member(obj, key);
    if (v == nullptr) return;
    if (!v->is_string()) {
      ok_ = false;
      return;
    }
    out = v->get<std::string>();
  }

  void Int(const Json& obj, const char* key, std::int64_t& out) {
    const Json* v = Member(obj, key);
    if (v == nullptr) return;
    // Unsigned numbers also count as integers here, so they are excluded and sent to the range
    // check below.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      // The bound keeps the cast from wrapping: 9223372036854775807 is accepted,
      // 9223372036854775808 marks the document invalid. Fractions, and numbers in quotes, end in
      // the last branch.
      out = v->get<std::int64_t>();
    } else if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::uint64_t{INT64_MAX}) {
      out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    } else {
      ok_ = false;
    }
  }

  void Bool(const Json& obj, const char* key, bool& out) {
    const Json* v = Member(obj, key);
    if (v == nullptr) return;
    if (!v->is_boolean()) {
      ok_ = false;
      return;
    }
    out = v->get<bool>();
  }

  // Calls read for each element of the list under the key; each element must be of the kind check
  // accepts.
  template <class T, class Read>
  void List(const Json& obj, const char* key, std::vector<T>& out, Read read) {
    const Json* v = Member(obj, key);
    if (v == nullptr) return;
    if (!v->is_array()) {
      ok_ = false;
      return;
    }
    out.reserve(v->size());
    // Each element adds one item, even a null or a bad one, so positions in out match those in the
    // JSON array.
    for (const Json& element : *v) {
      T item{};
      read(element, item);
      out.push_back(std::move(item));
    }
  }

  // The element as an object; null reads as an empty object, any other kind marks the document
  // invalid.
  const Json* Object(const Json& element) {
    // Returning the shared empty object instead of a null pointer lets callers dereference the
    // result unconditionally; every member read from it then counts as missing.
    if (element.is_null()) return &EmptyObject();
    if (!element.is_object()) {
      ok_ = false;
      return &EmptyObject();
    }
    return &element;
  }

  // Static, so references and pointers to it stay valid after the call.
  static const Json& EmptyObject() {
    static const Json empty = Json::object();
    return empty;
  }

 private:
  // The member, or null when it is missing or null.
  static const Json* Member(const Json& obj, const char* key) {
    // Callers pass either the root, already checked to be an object, or a result of Object.
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

  bool ok_ = true;
};

Error NotAvailable() { return Wrap(domainerror::kErrDomainInvariantViolation, "precheck snapshot is not available"); }
Error Invalid() { return Wrap(domainerror::kErrDomainInvariantViolation, "precheck snapshot is invalid"); }

}  // namespace stored_snapshot

Result<StoredPrecheckSnapshot> ReadStoredPrecheckSnapshot(std::string_view json_text) {
  using json::Json;
  using stored_snapshot::Invalid;
  using stored_snapshot::NotAvailable;
  using stored_snapshot::Reader;
  // Blank text is told apart from a wrong shape: "  " is not available, while "[]" parses and is
  // therefore invalid.
  if (TrimSpace(json_text).empty()) return Fail(NotAvailable());
  Result<Json> parsed = json::ParseWhole(json_text);
  if (!parsed) return Fail(NotAvailable());
  if (!parsed->is_object()) return Fail(Invalid());
  Reader r;
  StoredPrecheckSnapshot s;
  const Json& doc = *parsed;
  r.Text(doc, "currency_code", s.CurrencyCode);
  r.Int(doc, "subtotal", s.Subtotal);
  r.Int(doc, "discount_total", s.DiscountTotal);
  r.Int(doc, "surcharge_total", s.SurchargeTotal);
  r.Int(doc, "tax_total", s.TaxTotal);
  r.Int(doc, "total", s.Total);
  // The callbacks capture r by reference, so a wrong type at any depth fails the whole document.
  r.List(doc, "guest_groups", s.GuestGroups, [&](const Json& e, StoredGuestGroup& g) {
    const Json& o = *r.Object(e);
    r.Text(o, "order_guest_id", g.OrderGuestID);
    r.Text(o, "display_label", g.DisplayLabel);
    r.List(o, "line_ids", g.LineIDs, [&](const Json& id, std::string& out) {
      // A null id stays in the list as an empty string; a number or an object marks the document
      // invalid.
      if (id.is_string()) {
        out = id.get<std::string>();
      } else if (!id.is_null()) {
        r.MarkInvalid();
      }
    });
  });
  // Looked up by hand because a missing breakdown is allowed: it reads as an empty object, leaving
  // the lists below empty and the totals zero.
  auto breakdown_it = doc.find("breakdown");
  const Json& breakdown = breakdown_it == doc.end() ? Reader::EmptyObject() : *r.Object(*breakdown_it);
  r.List(breakdown, "lines", s.Lines, [&](const Json& e, StoredLine& line) {
    const Json& o = *r.Object(e);
    r.Text(o, "order_line_id", line.OrderLineID);
    r.Text(o, "name", line.Name);
    r.Int(o, "quantity", line.Quantity);
    r.Int(o, "unit_price_minor", line.UnitPriceMinor);
    r.Int(o, "total_minor", line.TotalMinor);
    r.List(o, "modifiers", line.Modifiers, [&](const Json& me, StoredModifier& m) {
      const Json& mo = *r.Object(me);
      r.Text(mo, "name", m.Name);
      r.Int(mo, "unit_price_minor", m.UnitPriceMinor);
      r.Int(mo, "total_minor", m.TotalMinor);
    });
  });
  r.List(breakdown, "taxes", s.Taxes, [&](const Json& e, StoredTax& t) {
    const Json& o = *r.Object(e);
    r.Text(o, "name", t.Name);
    r.Int(o, "taxable_base_minor", t.TaxableBaseMinor);
    r.Int(o, "tax_amount_minor", t.TaxAmountMinor);
  });
  r.List(breakdown, "discounts", s.Discounts, [&](const Json& e, StoredDiscount& d) {
    const Json& o = *r.Object(e);
    r.Int(o, "amount_minor", d.AmountMinor);
    r.OptionalText(o, "reason", d.Reason);
  });
  r.List(breakdown, "named_fees", s.NamedFees, [&](const Json& e, StoredNamedFee& f) {
    const Json& o = *r.Object(e);
    r.OptionalText(o, "reason", f.Reason);
    r.Int(o, "amount_minor", f.AmountMinor);
    r.Text(o, "fee_role", f.FeeRole);
    r.Bool(o, "extracted", f.Extracted);
  });
  r.Int(breakdown, "provider_commission_total_minor", s.ProviderCommissionTotalMinor);
  r.Int(breakdown, "included_fee_total_minor", s.IncludedFeeTotalMinor);
  // Must stay after the last read; a read added below it would have its type errors ignored.
  if (!r.ok()) return Fail(Invalid());
  return s;
}

// Only the outer document is checked. The embedded value may be of any JSON type and is written
// out as it is, so a wrong shape shows up only when ReadStoredPrecheckSnapshot reads the text.
Result<std::string> ReadEmbeddedPrecheckSnapshot(std::string_view check_snapshot_json) {
  auto invalid = [] { return Fail(domainerror::kErrDomainInvariantViolation, "check snapshot is invalid"); };
  Result<json::Json> parsed = json::ParseWhole(check_snapshot_json);
  if (!parsed || !parsed->is_object()) return invalid();
  auto it = parsed->find("precheck_snapshot");
  // A missing member and a null one are both a success with empty text, which
  // ReadStoredPrecheckSnapshot would report as not available.
  if (it == parsed->end() || it->is_null()) return std::string();
  return json::Dump(*it, false);
}

}  // namespace norva::printing::app
