#pragma once
// The configuration data of printing: receipt printers (from the cloud, or the site's own "edge"
// printers), receipt templates (from the cloud only), and the physical binding that says which USB
// device or Windows print queue stands behind a "usb" printer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::printing {

inline constexpr char kPrinterTypeTCP[] = "tcp";
inline constexpr char kPrinterTypeUSB[] = "usb";
inline constexpr char kPrinterOriginCloud[] = "cloud";
inline constexpr char kPrinterOriginEdge[] = "edge";
inline constexpr char kPaperCutPartial[] = "partial";
inline constexpr char kPaperCutFull[] = "full";
inline constexpr char kCodepageCP866[] = "cp866";
// The characters per line a create without one stores.
inline constexpr std::int64_t kDefaultPrinterCPL = 48;
// The port range a stored printer port must lie in.
inline constexpr std::int64_t kMinPrinterPort = 1;
inline constexpr std::int64_t kMaxPrinterPort = 65535;

// The binding transports, and the adapter kind of every binding this system makes.
inline constexpr char kTransportUSB[] = "usb";
inline constexpr char kTransportWindowsQueue[] = "windows_queue";
inline constexpr char kAdapterKindWindowsPrinters[] = "windows-printers";

struct Printer {
  std::string ID;
  std::string RestaurantID;
  std::string Name;
  std::string Type;     // "tcp" or "usb"
  std::string Address;  // host of a TCP printer; empty is NULL
  std::optional<std::int64_t> Port;
  std::string Codepage;      // "", "cp437" or "cp866"
  std::string PaperCutType;  // "partial" or "full"
  std::int64_t CPL = 0;
  bool IsActive = false;
  std::string Origin;  // "cloud" or "edge"
  std::int64_t CloudVersion = 0;
  std::int64_t BaseRevision = 0;      // never stored; 0 when read
  std::string PendingMutationID;      // never stored; empty when read
  std::int64_t Version = 0;           // the cloud's record version as the stream sends it
};
NORVA_JSON_RECORD(Printer, (ID, "id"), (RestaurantID, "restaurant_id"), (Name, "name"), (Type, "type"),
                  (Address, "address", kOmitEmpty), (Port, "port", kOmitEmpty), (Codepage, "codepage"),
                  (PaperCutType, "paper_cut_type"), (CPL, "cpl"), (IsActive, "is_active"),
                  (Origin, "origin", kOmitEmpty), (CloudVersion, "cloud_version"), (BaseRevision, "base_revision"),
                  (PendingMutationID, "pending_mutation_id", kOmitEmpty), (Version, "version", kOmitEmpty));

// Document types a template may be for: the five of the queue and two more that are only stored.
inline constexpr char kTemplateAcceptance[] = "acceptance";
inline constexpr char kTemplateCashInOut[] = "cash_in_out";

struct Template {
  std::string ID;
  std::string RestaurantID;  // empty: the template serves every restaurant
  std::string DocumentType;
  std::string Name;
  std::string Content;
  std::int64_t Level = 0;
  std::int64_t CPL = 0;
  std::string PrinterClass;
  bool IsDefault = false;
  std::int64_t Version = 0;
};
NORVA_JSON_RECORD(Template, (ID, "id"), (RestaurantID, "restaurant_id", kOmitEmpty), (DocumentType, "document_type"),
                  (Name, "name"), (Content, "content"), (Level, "level"), (CPL, "cpl"),
                  (PrinterClass, "printer_class"), (IsDefault, "is_default"), (Version, "version"));

// The checks a printer must pass, on trimmed and lower-cased copies (the record is not changed), each
// "invalid domain operation: ...": id, restaurant and name; type "tcp" (with an address and a port)
// or "usb"; a port, where there is one, within 1..65535; code page; paper cut type; characters per
// line 32, 42, 48, 56 or 80; a cloud version not below 0.
Status Validate(const Printer& printer);
// The address of a TCP printer as the connect takes it: an IPv4 address in dotted decimal, an IPv6
// address (with a zone id such as "%eth0" for a link-local one), or a host name of at most 253
// characters in dot-separated labels of 1 to 63 letters, digits and hyphens, none starting or ending
// with a hyphen, the last not all digits (that is a malformed IPv4 address). No port, no brackets, no
// URL. The address is compared trimmed.
bool IsPrinterHost(std::string_view address);
// The checks of a printer that a site's change or the cloud's "printers" stream writes: Validate, then
// a "tcp" printer's address must be IsPrinterHost, else "invalid domain operation: receipt printer
// address must be a host name, an IPv4 or an IPv6 address". Printers already stored are not held to
// the address rule when they are read or printed (the print worker checks them with Validate).
Status ValidateForWrite(const Printer& printer);
// The checks a template must pass: id; one of the seven document types exactly; name and content;
// characters per line 32, 40, 48 or 58; level 1 or 2.
Status Validate(const Template& tmpl);

// The template a job of the document type prints with: among the default templates of that type
// (exact match), in list order, the first of the restaurant; else the first without a restaurant
// (blank after trimming); else the first of any restaurant. None:
// "domain invariant violation: default receipt template is not available for <type>".
Result<Template> ChooseDefaultTemplate(const std::vector<Template>& templates, std::string_view restaurant_id,
                                       std::string_view document_type);

struct PrinterPhysicalBinding {
  std::string PrinterID;
  std::string AdapterKind;
  std::string BindingRef;
  std::string Transport;  // "usb" or "windows_queue"
  std::optional<std::string> DisplayLabel;
  Time BoundAt{};
  std::optional<std::string> BoundByEmployeeID;
};
NORVA_JSON_RECORD(PrinterPhysicalBinding, (PrinterID, "printer_id"), (AdapterKind, "adapter_kind"),
                  (BindingRef, "binding_ref"), (Transport, "transport"), (DisplayLabel, "display_label", kOmitEmpty),
                  (BoundAt, "bound_at"), (BoundByEmployeeID, "bound_by_employee_id", kOmitEmpty));

// Printer, adapter kind and reference present; transport exactly "usb" or "windows_queue"; a bound
// time. Each refusal is "invalid domain operation: ...".
Status ValidateForCreate(const PrinterPhysicalBinding& binding);

}  // namespace norva::printing
