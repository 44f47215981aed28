/*
 * Checks the Windows rules with tables of inputs and expected values, covering paths, errors and
 * queue names. Nothing here needs a device or Windows.
 */
#include "adapter/adapter/windows_rules.h"

#include <gtest/gtest.h>

#include "adapter/adapter/errors.h"
#include "testing/refusal.h"

namespace norva::adapter::windows_rules_test {

// The first two paths differ only in letter case and must share one reference. The third lacks an
// instance, so it has ids to show but no reference; the last two carry no complete pair of ids.
TEST(WindowsRules, USBPathsToBindingReferencesAndNames) {
  struct Case {
    std::string path;
    std::string ref;
    std::string model;
  } cases[] = {
      {R"(\\?\usb#vid_0416&pid_5011#5&2a3b4c5d&0&1#{28d78fad-5a12-11d1-ae5b-0000f803a8c2})",
       "usb:0416:5011:ed6b42e3e5f15d90", "VID_0416 PID_5011"},
      {R"(\\?\USB#VID_0416&PID_5011#5&2A3B4C5D&0&1#{28D78FAD-5A12-11D1-AE5B-0000F803A8C2})",
       "usb:0416:5011:ed6b42e3e5f15d90", "VID_0416 PID_5011"},
      {R"(\\?\usb#vid_0416&pid_5011)", "", "VID_0416 PID_5011"},
      {R"(\\?\usb#vid_04&pid_5011#x#y)", "", "Printer"},
      {R"(\\?\usb#something#x#y)", "", "Printer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bindingRefForUSBPath(c.path), c.ref) << c.path;
    auto [vendor, model] = displayParts(c.path);
    EXPECT_EQ(vendor, "USB");
    EXPECT_EQ(model, c.model) << c.path;
  }
  // The same device given by its parts, with an upper-case instance, must match the reference made
  // from its path.
  EXPECT_EQ(usbBindingRef("0416", "5011", "5&2A3B4C5D&0&1"), "usb:0416:5011:ed6b42e3e5f15d90");
}

TEST(WindowsRules, ErrorsMapToAdapterErrors) {
  struct Case {
    std::optional<std::uint32_t> code;
    const ErrorKind* kind;
  } cases[] = {
      {5, &ErrAccessDenied}, {2, &ErrPrinterOffline}, {3, &ErrPrinterOffline}, {1167, &ErrPrinterOffline},
      {1801, &ErrPrinterOffline}, {32, &ErrIOError}, {std::nullopt, &ErrIOError},
  };
  // Number 32 stands for any code the mapping does not list. The zero is used only in the failure
  // message, for the case without a number.
  for (const auto& c : cases) EXPECT_TRUE(Is(mapWindowsError(c.code), *c.kind)) << c.code.value_or(0);

  struct PSCase {
    std::string output;
    const ErrorKind* kind;
  } ps[] = {
      {"Access is denied.", &ErrAccessDenied},
      {"Отказано в доступе.", &ErrAccessDenied},
      {"ошибка: отказано в доступе", &ErrAccessDenied},
      {"The printer is Paused", &ErrQueuePaused},
      {"Printer not found", &ErrPrinterOffline},
      {"Не удается найти принтер", &ErrPrinterOffline},
      {"something else", &ErrIOError},
  };
  // "exit status 1" contains none of the phrases looked for, so the output alone decides each
  // case.
  for (const auto& c : ps) EXPECT_TRUE(Is(mapPowerShellError(c.output, "exit status 1"), *c.kind)) << c.output;

  EXPECT_EQ(*firstUSBPort("  USB001\r\n"), "USB001");
  EXPECT_TRUE(Is(testkit::RefusalOf(firstUSBPort("  \n")), ErrPrinterOffline));
}

// One device is changed step by step to walk down the order of sources: given name, stored name,
// binding reference, fixed name.
TEST(WindowsRules, QueueNames) {
  EXPECT_EQ(sanitizeQueueName("  Bar  Printer (№1) "), "Bar Printer (1)");
  // A name without a single allowed character comes out empty, not as an error.
  EXPECT_EQ(sanitizeQueueName("Касса"), "");
  store::DiscoveredDevice d;
  d.BindingRef = "usb:0416:5011:ed6b42e3e5f15d90";
  EXPECT_EQ(queueNameForDevice("", d), "USB_0416-5011");
  EXPECT_EQ(queueNameForDevice(" Given ", d), "Given");
  d.QueueName = " Stored ";
  EXPECT_EQ(queueNameForDevice("", d), "Stored");
  // The stored name has to be cleared first, or it would hide the binding reference tested next.
  d.QueueName = "";
  d.BindingRef = "winq:x";
  EXPECT_EQ(queueNameForDevice("", d), "USB_VID-PID");
  d.BindingRef = "USB:ab:cd:1";
  EXPECT_EQ(queueNameForDevice("", d), "USB_AB-CD");
}

}  // namespace norva::adapter::windows_rules_test
