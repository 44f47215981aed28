#pragma once
// The ESC/POS encoder: receipt blocks to the byte stream of a receipt printer, text in the printer's
// code page. Pure; the bytes reach a printer through WriteRaw (raw.h) or the printer adapter.

#include <string>
#include <vector>

#include "common/platform/base/result.h"
#include "common/platform/json/record.h"
#include "common/platform/receipt/ir/blocks.h"

namespace norva::receipt::escpos {

// The largest QR payload the store command's two length bytes can carry.
inline constexpr std::size_t kMaxQRPayloadBytes = 65532;
// The largest raster image the image command's 16-bit size fields can describe.
inline constexpr int kMaxImageWidthDots = 65535 * 8;
inline constexpr int kMaxImageHeightDots = 65535;
// The longest barcode data the barcode command's one length byte can carry.
inline constexpr std::size_t kMaxBarcodeBytes = 255;

// What the encoder needs of a printer.
struct RenderOptions {
  int CPL = 0;               // characters per line in the normal font; below 1 means 48
  bool RasterOnly = false;   // the printer takes no text commands: text and rule blocks are refused
  std::string PaperCutType;  // "none", "partial" or full (any other value); trimmed, any case
  std::string Codepage;      // "cp866" (trimmed, any case) selects CP866, every other value CP437
};

// One printer as the senders see it.
struct PrinterConfig {
  std::string PrinterID;
  std::string TargetID;
  std::string Type;     // "tcp" or "usb", trimmed, any case
  std::string Address;  // TCP: host name or IP address without port; USB: a device path
  int Port = 0;         // TCP port; 0 means 9100
  int CPL = 0;
  std::string PrinterClass;  // carried for the senders
  std::string Codepage;
  bool RasterOnly = false;
  std::string PaperCutType;
  int ConnectTimeoutMs = 0;  // below 1: no connect limit of its own
  int WriteTimeoutMs = 0;    // below 1: no write deadline
  // The document's bytes already carry the copy mark: a sender that marks a possible duplicate of
  // its own (the printer adapter) leaves them as they are.
  bool CopyMarked = false;

  escpos::RenderOptions RenderOptions() const { return {CPL, RasterOnly, PaperCutType, Codepage}; }
};
NORVA_JSON_RECORD(PrinterConfig, (PrinterID, "printer_id", kOmitEmpty), (TargetID, "target_id", kOmitEmpty),
                  (Type, "type"), (Address, "address"), (Port, "port"), (CPL, "cpl"), (PrinterClass, "printer_class"),
                  (Codepage, "codepage"), (RasterOnly, "raster_only"), (PaperCutType, "paper_cut_type"),
                  (ConnectTimeoutMs, "connect_timeout_ms"), (WriteTimeoutMs, "write_timeout_ms"),
                  (CopyMarked, "copy_marked", kOmitEmpty));

// The printer bytes of the blocks: ESC @, the code page selection, then each block's command. Nothing
// follows the last block (a receipt is fed and cut where its template says so). The first error ends
// encoding and no bytes are given. Conditional and repeated sections are encoded in place, once,
// without evaluation.
Result<std::string> Render(const std::vector<Block>& blocks, const RenderOptions& options);

}  // namespace norva::receipt::escpos
