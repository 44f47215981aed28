/*
 * Tests the checks on printers, printer addresses, templates and physical bindings, and the choice
 * of a default template. The validation tests start from a valid record, change it as a table row
 * says, and pass the result through Refusal, which turns a Status into a text to compare. An empty
 * expected text stands for success there, and for no template found in the choice test. Messages
 * are compared whole, so their wording and the order of the checks are both held fixed.
 */
#include "backend/printing/domain/printer.h"

#include <gtest/gtest.h>

#include "backend/platform/domainerror/domainerror.h"

namespace norva::printing::printer_test {

// The message of a refusal, or empty for success; a refusal must be of the invalid-operation kind.
std::string Refusal(const Status& s) {
  if (s) return "";
  // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void. On a
  // wrong kind the failure is recorded and the message is still returned for the caller's
  // comparison.
  EXPECT_TRUE(Is(s.error(), domainerror::kErrInvalidDomainOperation)) << s.error().message();
  return s.error().message();
}

TEST(PrinterValidation, Cases) {
  // Codepage and PaperCutType stay empty and CloudVersion 0, values Validate accepts, so a refusal
  // in a case comes from that case's own change.
  auto tcp = [] {
    Printer p;
    p.ID = "p-1";
    p.RestaurantID = "rest-1";
    p.Name = "Bar";
    p.Type = "tcp";
    p.Address = "10.0.0.5";
    p.Port = 9100;
    p.CPL = 48;
    return p;
  };
  struct Case {
    const char* name;
    void (*change)(Printer&);
    std::string refusal;
  };
  const std::string kPrefix = "invalid domain operation: ";
  // The port cases separate two messages. For tcp, no port and port 0 are both "required", while
  // 65536 and 70000 are out of range; for usb a port may be left out, but -1 is out of range. The
  // widths 40 and 58 are refused here although templates may have them.
  const Case cases[] = {
      {"tcp printer", [](Printer&) {}, ""},
      {"type in capitals with blanks", [](Printer& p) { p.Type = " TCP "; }, ""},
      {"blank name", [](Printer& p) { p.Name = "  "; }, "receipt printer id, restaurant_id and name are required"},
      {"unknown type", [](Printer& p) { p.Type = "serial"; }, "receipt printer type must be tcp or usb"},
      {"tcp without address", [](Printer& p) { p.Address = " "; }, "tcp receipt printer address is required"},
      {"tcp without port", [](Printer& p) { p.Port.reset(); }, "tcp receipt printer port is required"},
      {"tcp with port 0", [](Printer& p) { p.Port = 0; }, "tcp receipt printer port is required"},
      {"highest port", [](Printer& p) { p.Port = 65535; }, ""},
      {"port above the range", [](Printer& p) { p.Port = 70000; },
       "receipt printer port must be between 1 and 65535"},
      {"port one past the range", [](Printer& p) { p.Port = 65536; },
       "receipt printer port must be between 1 and 65535"},
      {"usb with an address and a port", [](Printer& p) { p.Type = "usb"; p.Port = 9100; }, ""},
      {"usb with a negative port", [](Printer& p) { p.Type = "usb"; p.Address = ""; p.Port = -1; },
       "receipt printer port must be between 1 and 65535"},
      {"usb alone", [](Printer& p) { p.Type = "usb"; p.Address = ""; p.Port.reset(); }, ""},
      {"codepage cp866 in capitals", [](Printer& p) { p.Codepage = "CP866"; }, ""},
      {"codepage cp1251", [](Printer& p) { p.Codepage = "cp1251"; },
       "receipt printer codepage must be empty, cp437 or cp866"},
      {"empty paper cut passes", [](Printer& p) { p.PaperCutType = ""; }, ""},
      {"paper cut none", [](Printer& p) { p.PaperCutType = "none"; },
       "receipt printer paper_cut_type must be partial or full"},
      {"cpl 40", [](Printer& p) { p.CPL = 40; }, "receipt printer cpl must be one of 32, 42, 48, 56, 80"},
      {"cpl 58", [](Printer& p) { p.CPL = 58; }, "receipt printer cpl must be one of 32, 42, 48, 56, 80"},
      {"cpl 80", [](Printer& p) { p.CPL = 80; }, ""},
      {"negative cloud version", [](Printer& p) { p.CloudVersion = -1; },
       "receipt printer cloud_version must be non-negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Printer p = tcp();
    c.change(p);
    // Taken after the change, so for " TCP " the check below shows that the blanks and capitals
    // are still in the record once Validate has accepted it.
    const Printer before = p;
    // The table leaves out the common prefix; it is added for refusals alone, so that an accepted
    // case still compares with an empty text.
    EXPECT_EQ(Refusal(Validate(p)), c.refusal.empty() ? "" : kPrefix + c.refusal);
    EXPECT_EQ(p.Type, before.Type);  // validation works on copies
  }
}

// A label of n characters: letters, digits and a hyphen inside.
std::string Label(std::size_t n) {
  std::string label(n, 'a');
  // Marks go to index 1, 8, 15 and so on, a hyphen at odd and a 7 at even ones. For 63 characters
  // the last is index 57. The bound i + 1 < n and the start at 1 leave both ends as letters, so a
  // label breaks no rule but, when too long, the length.
  for (std::size_t i = 1; i + 1 < n; i += 7) label[i] = i % 2 ? '-' : '7';
  return label;
}

TEST(PrinterAddress, AHostNameOrAnIPAddressAndNothingElse) {
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the longest name.
  const std::string longest = Label(63) + "." + Label(63) + "." + Label(63) + "." + Label(61);
  // Guards the test's own data: if Label or the sum changed, the cases at the limit would no
  // longer test the limit.
  ASSERT_EQ(longest.size(), 253u);
  struct Case {
    std::string address;
    bool taken;
  };
  const Case cases[] = {
      {"10.0.0.5", true},
      {"192.168.0.10", true},
      {"255.255.255.255", true},
      {"2001:db8::10", true},
      {"2001:0db8:0000:0000:0000:0000:0000:0010", true},
      {"::1", true},
      {"::ffff:192.0.2.1", true},
      {"fe80::1%eth0", true},  // link-local, with the interface the connect needs
      {"fe80::1%2", true},
      {"printer-1.local", true},
      {"EPSON-1A2B3C", true},
      {"bar", true},
      {"kitchen.printers.example.com", true},
      {"xn--bcher-kva.example", true},
      {"3com.lan", true},
      {" printer.local ", true},  // compared trimmed
      {longest, true},
      {Label(63) + ".local", true},
      {longest + "a", false},  // 254 characters
      {std::string(300, 'a'), false},
      {Label(64) + ".local", false},
      {"-printer.local", false},
      {"printer-.local", false},
      {"printer.-local", false},
      {"printer_bar.local", false},
      {"printer..local", false},
      {".printer.local", false},
      {"printer.local.", false},
      {"printer bar", false},
      {"printer\tbar", false},
      {"10.0.0.5:9100", false},
      {"printer.local:9100", false},
      {"[::1]", false},
      {"[2001:db8::10]:9100", false},
      {"tcp://10.0.0.5", false},
      {"10.0.0.5/24", false},
      {"192.168.0.300", false},  // no IPv4 address, and no name either
      {"192.168.1", false},
      {"010.0.0.1", false},
      {"1234", false},
      {"2001:db8::10::1", false},
      {"fe80::1%", false},
      {"fe80::1%eth0 1", false},
      {"printer\u00a0bar", false},
      {"pr\u0131nter.local", false},
      {std::string("10.0.0.1\0.5", 11), false},
  };
  // The rest of the printer is valid, so in the loop the address alone decides the outcome.
  Printer p;
  p.ID = "p-1";
  p.RestaurantID = "rest-1";
  p.Name = "Bar";
  p.Type = "tcp";
  p.Port = 9100;
  p.CPL = 48;
  for (const Case& c : cases) {
    // These cases have no name, so the address itself identifies a failing one; the quotes make
    // outer blanks visible.
    SCOPED_TRACE("address \"" + c.address + "\"");
    EXPECT_EQ(IsPrinterHost(c.address), c.taken);
    p.Address = c.address;
    // Ties the two functions together: ValidateForWrite has to refuse exactly the addresses that
    // IsPrinterHost does not take.
    EXPECT_EQ(Refusal(ValidateForWrite(p)),
              c.taken ? "" : "invalid domain operation: receipt printer address must be a host name, an IPv4 or an "
                             "IPv6 address");
    // The print worker's check of a stored printer does not hold it to the rule.
    EXPECT_EQ(Refusal(Validate(p)), "");
  }
  // Only a TCP printer is reached at its address; the rest of Validate comes first.
  p.Type = "usb";
  // The underscore makes this no host name, and the address stays in place for the checks below:
  // it passes for usb and is refused once the type is " TCP ".
  p.Address = "printer_bar";
  EXPECT_EQ(Refusal(ValidateForWrite(p)), "");
  p.Type = " TCP ";
  EXPECT_NE(Refusal(ValidateForWrite(p)), "");
  // Now both the width and the address are wrong, and the width is reported, which shows that
  // Validate runs before the address rule.
  p.CPL = 40;
  EXPECT_EQ(Refusal(ValidateForWrite(p)), "invalid domain operation: receipt printer cpl must be one of 32, 42, 48, 56, 80");
}

TEST(TemplateValidation, Cases) {
  // RestaurantID stays empty and the template is still valid, since that marks one shared by the
  // restaurants.
  auto valid = [] {
    Template t;
    t.ID = "t-1";
    t.DocumentType = "report";
    t.Name = "Report";
    t.Content = "{text}";
    t.Level = 1;
    t.CPL = 48;
    return t;
  };
  struct Case {
    const char* name;
    void (*change)(Template&);
    std::string refusal;
  };
  const std::string kPrefix = "invalid domain operation: ";
  // A document type has to match to the letter: " report" and "Report" are refused, and the
  // message quotes the type so that a leading blank can be seen. Width 42, fine for a printer, is
  // refused here, and 58 is the reverse.
  const Case cases[] = {
      {"report", [](Template&) {}, ""},
      {"stored-only type", [](Template& t) { t.DocumentType = "cash_in_out"; }, ""},
      {"blank id", [](Template& t) { t.ID = " "; }, "receipt template id is required"},
      {"leading blank in type", [](Template& t) { t.DocumentType = " report"; },
       "unsupported receipt template document_type \" report\""},
      {"type in capitals", [](Template& t) { t.DocumentType = "Report"; },
       "unsupported receipt template document_type \"Report\""},
      {"blank content", [](Template& t) { t.Content = "\n"; }, "receipt template name and content are required"},
      {"cpl 42", [](Template& t) { t.CPL = 42; }, "receipt template cpl must be one of 32, 40, 48, 58"},
      {"cpl 58", [](Template& t) { t.CPL = 58; }, ""},
      {"level 3", [](Template& t) { t.Level = 3; }, "receipt template level must be 1 or 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Template t = valid();
    c.change(t);
    EXPECT_EQ(Refusal(Validate(t)), c.refusal.empty() ? "" : kPrefix + c.refusal);
  }
}

TEST(BindingValidation, Cases) {
  auto valid = [] {
    PrinterPhysicalBinding b;
    b.PrinterID = "p-1";
    b.AdapterKind = "windows-printers";
    b.BindingRef = "usb:04b8:0202:0123456789abcdef";
    b.Transport = "usb";
    // Any time other than the epoch would do, as the check asks just for a non-zero count.
    b.BoundAt = Time(std::chrono::seconds(1714550400));
    return b;
  };
  struct Case {
    const char* name;
    void (*change)(PrinterPhysicalBinding&);
    std::string refusal;
  };
  const std::string kPrefix = "invalid domain operation: ";
  // "USB" is refused here, while a printer's type may be in capitals: the transport is compared
  // without normalizing. Time{} is the epoch and so counts as no time at all.
  const Case cases[] = {
      {"usb", [](PrinterPhysicalBinding&) {}, ""},
      {"queue", [](PrinterPhysicalBinding& b) { b.Transport = "windows_queue"; }, ""},
      {"blank reference", [](PrinterPhysicalBinding& b) { b.BindingRef = " "; },
       "printer_id, adapter_kind and binding_ref are required for a physical binding"},
      {"transport in capitals", [](PrinterPhysicalBinding& b) { b.Transport = "USB"; },
       "printer_physical_bindings.transport must be usb or windows_queue"},
      {"no bound time", [](PrinterPhysicalBinding& b) { b.BoundAt = Time{}; },
       "bound_at is required for a physical binding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrinterPhysicalBinding b = valid();
    c.change(b);
    EXPECT_EQ(Refusal(ValidateForCreate(b)), c.refusal.empty() ? "" : kPrefix + c.refusal);
  }
}

TEST(TemplateChoice, FallbackOrder) {
  auto tmpl = [](std::string id, std::string restaurant, std::string type, bool is_default) {
    // The designated initializers leave the remaining fields at their defaults, such as Level 0
    // and an empty Name. Validate would refuse such a template, but the choice looks only at
    // restaurant, type and the default flag.
    return Template{.ID = std::move(id), .RestaurantID = std::move(restaurant), .DocumentType = std::move(type),
                    .IsDefault = is_default};
  };
  struct Case {
    const char* name;
    std::vector<Template> templates;  // in id order, as the store lists them
    std::string chosen;               // empty: none
  };
  // In the first case the restaurant's own default comes last, after a shared one and another
  // restaurant's, so stopping at the first usable template would fail. In the second, a restaurant
  // of " " counts as shared and beats t1 although it comes later in the list.
  const Case cases[] = {
      {"the restaurant's own default wins",
       {tmpl("t1", "", "check_nonfiscal", true), tmpl("t2", "rest-2", "check_nonfiscal", true),
        tmpl("t3", "rest-1", "check_nonfiscal", true)},
       "t3"},
      {"a shared default before another restaurant's, even with a higher id",
       {tmpl("t1", "rest-2", "check_nonfiscal", true), tmpl("t2", " ", "check_nonfiscal", true)}, "t2"},
      {"only another restaurant's default", {tmpl("t1", "rest-2", "check_nonfiscal", true)}, "t1"},
      {"a non-default of the restaurant is never chosen",
       {tmpl("t1", "rest-1", "check_nonfiscal", false), tmpl("t2", "rest-2", "check_nonfiscal", true)}, "t2"},
      {"the type must match exactly", {tmpl("t1", "rest-1", "Check_nonfiscal", true), tmpl("t2", "rest-1", "report", true)},
       ""},
      {"none", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The question is the same for all cases, rest-1 and check_nonfiscal; only the list of
    // templates varies.
    auto chosen = ChooseDefaultTemplate(c.templates, "rest-1", "check_nonfiscal");
    if (c.chosen.empty()) {
      ASSERT_FALSE(chosen.has_value());
      EXPECT_TRUE(Is(chosen.error(), domainerror::kErrDomainInvariantViolation));
      EXPECT_EQ(chosen.error().message(),
                "domain invariant violation: default receipt template is not available for check_nonfiscal");
    } else {
      // Has to stop the test on failure, since the next line reads the chosen template.
      ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
      EXPECT_EQ(chosen->ID, c.chosen);
    }
  }
}

}  // namespace norva::printing::printer_test
