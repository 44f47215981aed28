#pragma once
// The pure rules of the Windows device layer, built and tested on every platform: USB device paths to
// binding references and display names, Windows and PowerShell errors to adapter errors, and queue
// names. The Windows calls themselves (SetupAPI, CfgMgr, the registry, CreateFileW, winspool,
// PowerShell, GDI) sit behind DeviceIO and are not part of this build.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "adapter/store/store.h"
#include "common/platform/base/error.h"
#include "common/platform/base/result.h"

namespace norva::adapter {

// "usb:" + vendor id + ":" + product id + ":" + the first 16 hex digits of SHA-256 of the instance
// name, all lower case.
std::string usbBindingRef(std::string_view vid, std::string_view pid, std::string_view instance);

// \\?\usb#vid_VVVV&pid_PPPP#instance#{class} -> "usb:vvvv:pppp:<16 hex>"; empty when the path has
// fewer than three "#" segments or its second segment carries no vid_/pid_ ids.
std::string bindingRefForUSBPath(std::string_view device_path);
// The path's display vendor and model: "USB" and "VID_VVVV PID_PPPP", or "USB" and "Printer".
std::pair<std::string, std::string> displayParts(std::string_view device_path);

// Windows error numbers (none: no number at all) to adapter errors.
Error mapWindowsError(std::optional<std::uint32_t> windows_error);
// A failed PowerShell step's output and failure text to an adapter error.
Error mapPowerShellError(std::string_view output, std::string_view failure);
// The first-USB-port script's output: the port, or ErrPrinterOffline when blank.
Result<std::string> firstUSBPort(std::string_view script_output);

// Keeps space, "(", ")", "-", "_", digits and ASCII letters, collapses runs of spaces and trims.
std::string sanitizeQueueName(std::string_view name);
// The given name, else the device's stored queue name, else "USB_VVVV-PPPP" from the binding
// reference, else "USB_VID-PID".
std::string queueNameForDevice(std::string_view given, const store::DiscoveredDevice& device);

}  // namespace norva::adapter
