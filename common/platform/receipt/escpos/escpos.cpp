/*
 * Renders the blocks of a receipt into one string of ESC/POS printer commands. Render makes a
 * Renderer for a single call; it normalises the options once, writes the printer setup, then sends
 * each block to the One overload for its type, and blocks that hold others come back through the
 * same loop. All output gathers in one buffer. Text is converted to the code page before it is
 * laid out, and text lines and QR codes put back the printer settings they change, so blocks do
 * not affect each other. The first failing block ends the run.
 */
#include "common/platform/receipt/escpos/escpos.h"

#include <algorithm>
#include <string_view>
#include <type_traits>

#include "common/platform/base/strings.h"
#include "common/platform/receipt/escpos/codepage.h"
#include "common/platform/receipt/layout/layout.h"

namespace norva::receipt::escpos {

namespace escpos {

using layout::detail::ByteMeasure;
using layout::detail::ColumnView;

enum class CutType { kNone, kPartial, kFull };

// An empty or unknown value means a full cut.
CutType NormalizeCut(std::string_view value) {
  const std::string v = ToLowerASCII(TrimSpace(value));
  if (v == "none") return CutType::kNone;
  if (v == "partial") return CutType::kPartial;
  return CutType::kFull;
}

unsigned char AlignByte(std::string_view align) {
  if (align == kAlignRight) return 0x02;
  if (align == kAlignCenter) return 0x01;
  return 0x00;
}

// The high half of the byte scales the width and the low half the height: 0x11 doubles both, 0x01
// the height alone.
unsigned char FontSizeByte(std::string_view font) {
  if (font == kFontDouble) return 0x11;
  if (font == kFontSmaller) return 0x01;
  return 0x00;
}

// These numbers select the form of GS k in which a length byte precedes the data, and the barcode
// block below writes that form.
std::optional<unsigned char> BarcodeSymbology(std::string_view type) {
  const std::string t = ToLowerASCII(TrimSpace(type));
  if (t == "upca") return 65;
  if (t == "upce") return 66;
  if (t == "ean13") return 67;
  if (t == "ean8") return 68;
  if (t == "code39") return 69;
  if (t == "itf") return 70;
  if (t == "codabar") return 71;
  return std::nullopt;
}

// Serves one Run: the buffer is moved out at the end and the scratch members carry over from line
// to line.
class Renderer {
 public:
  explicit Renderer(const RenderOptions& options)
      : cpl_(layout::NormalizeCPL(options.CPL)),
        cut_(NormalizeCut(options.PaperCutType)),
        raster_only_(options.RasterOnly),
        codepage_(NormalizeCodepage(options.Codepage)) {}

  Result<std::string> Run(const std::vector<Block>& blocks) {
    out_.reserve(64 + blocks.size() * 64);
    // ESC @ resets the printer, including its code page, so ESC t must follow it. The page chosen
    // here has to be the one the text is encoded with, or the upper bytes print as other
    // characters.
    Bytes({0x1B, 0x40, 0x1B, 0x74, static_cast<unsigned char>(codepage_ == Codepage::kCP866 ? 0x11 : 0x00)});
    NORVA_TRY_VOID(Blocks(blocks));
    // A member is not moved by a plain return, so without std::move the whole output would be
    // copied.
    return std::move(out_);
  }

 private:
  void Bytes(std::initializer_list<unsigned char> bytes) {
    for (unsigned char b : bytes) out_.push_back(static_cast<char>(b));
  }

  Status Blocks(const std::vector<Block>& blocks) {
    for (const Block& block : blocks) {
      // The overload is picked at compile time for each type the variant can hold, so a new block
      // type needs its own One.
      NORVA_TRY_VOID(std::visit([this](const auto& b) { return One(b); }, block));
    }
    return Ok();
  }

  Status One(const TextBlock& block) {
    const int width = layout::TextCPL(cpl_, block.Font);
    for (const TextLine& line : block.Lines) {
      if (raster_only_) return RasterOnlyRefusal();
      // Each column in the code page first, so the layout counts what prints (a ruble sign as RUB).
      encoded_.resize(std::max(encoded_.size(), line.Columns.size()));
      // encoded_ already has a string for each column of this line, so none of them moves while
      // views_ is filled from it.
      views_.clear();
      for (std::size_t i = 0; i < line.Columns.size(); ++i) {
        // The string may still hold a column of an earlier line, and AppendPrintable only adds to
        // it.
        encoded_[i].clear();
        AppendPrintable(encoded_[i], codepage_, line.Columns[i].Text);
        views_.push_back({encoded_[i], line.Columns[i].Width, line.Columns[i].Align});
      }
      text_.clear();
      // Counting bytes is right only because the columns are encoded by now: one byte is one
      // printed character.
      layout::detail::AppendColumns<ByteMeasure>(text_, views_, width, widths_);
      // A lone column is padded by the alignment of the block. The swap keeps both buffers for the
      // next line.
      if (line.Columns.size() == 1) {
        padded_.clear();
        layout::detail::AppendAligned<ByteMeasure>(padded_, text_, width, block.Alignment);
        text_.swap(padded_);
      }
      Line(text_, block.Alignment, block.Font, block.Bold);
    }
    return Ok();
  }

  Status One(const RuleBlock&) {
    if (raster_only_) return RasterOnlyRefusal();
    // Uses the full cpl_ rather than a width fitted to a font, as the rule prints in the normal
    // one.
    text_.assign(static_cast<std::size_t>(cpl_), '-');
    Line(text_, kAlignLeft, kFontNormal, false);
    return Ok();
  }

  Status One(const SpaceBlock& block) {
    // Zero or a negative count still feeds one line.
    out_.append(static_cast<std::size_t>(std::clamp(block.Lines, 1, kMaxSpaceLines)), '\n');
    return Ok();
  }

  Status One(const CutBlock& block) {
    // The option "none" wins over the block. Otherwise a partial cut asked for by either side is
    // enough: the option "full" with block.Partial set gives 0x01.
    if (cut_ == CutType::kNone) return Ok();
    Bytes({0x1D, 0x56, static_cast<unsigned char>(block.Partial || cut_ == CutType::kPartial ? 0x01 : 0x00)});
    return Ok();
  }

  Status One(const DrawerBlock&) {
    // ESC p pulses the first drawer pin; the times count in units of 2 ms, so 0x19 is 50 ms on and
    // 0xFA 500 ms off.
    Bytes({0x1B, 0x70, 0x00, 0x19, 0xFA});
    return Ok();
  }

  Status One(const QRBlock& block) {
    // Encode rather than AppendPrintable, so a character the page lacks is an error and not a
    // question mark hidden in the code. The limit below counts the encoded bytes.
    NORVA_TRY(std::string payload, Encode(codepage_, block.Payload));
    if (payload.size() > kMaxQRPayloadBytes) {
      return Fail(Errorf("escpos: qr payload of {} bytes exceeds {} bytes", payload.size(), kMaxQRPayloadBytes));
    }
    // An unset size, 0, becomes 6, and 12 becomes 8.
    const int size = block.Size < 1 ? 6 : std::min(block.Size, 8);
    // The length in the store command also counts the three bytes 31 50 30 before the payload: 20
    // bytes give 23, sent low byte first as 17 00. It has two bytes, so the payload limit must
    // keep the sum within 65535.
    const std::size_t stored = payload.size() + 3;
    Bytes({0x1B, 0x61, 0x01});
    Bytes({0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, static_cast<unsigned char>(block.Model == 1 ? 0x31 : 0x32), 0x00});
    Bytes({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, static_cast<unsigned char>(size)});
    Bytes({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x30});
    Bytes({0x1D, 0x28, 0x6B, static_cast<unsigned char>(stored & 0xFF), static_cast<unsigned char>(stored >> 8), 0x31,
           0x50, 0x30});
    out_.append(payload);
    // Prints the symbol from the printer's store, so it must follow the payload.
    Bytes({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30});
    Bytes({0x1B, 0x61, 0x00});
    return Ok();
  }

  Status One(const BarcodeBlock& block) {
    std::optional<unsigned char> m = BarcodeSymbology(block.Type);
    if (!m) return Fail(Errorf("escpos: unsupported barcode type {}", Quote(block.Type)));
    NORVA_TRY(std::string data, Encode(codepage_, block.Data));
    // The length goes out as a single byte below, so kMaxBarcodeBytes must not exceed 255.
    if (data.size() > kMaxBarcodeBytes) return Fail(Error::New("escpos: barcode data too long"));
    Bytes({0x1D, 0x48, static_cast<unsigned char>(block.HRI ? 0x02 : 0x00)});
    Bytes({0x1D, 0x68, 0x50});
    Bytes({0x1D, 0x6B, *m, static_cast<unsigned char>(data.size())});
    out_.append(data);
    Bytes({0x0A});
    return Ok();
  }

  Status One(const ImageBlock& block) {
    if (block.Width <= 0 || block.Height <= 0) return Fail(Error::New("escpos: image width and height are required"));
    if (block.Width % 8 != 0) return Fail(Error::New("escpos: image width must be aligned to 8 pixels"));
    if (block.Width > kMaxImageWidthDots || block.Height > kMaxImageHeightDots) {
      return Fail(Errorf("escpos: image of {}x{} dots exceeds {}x{} dots", block.Width, block.Height,
                         kMaxImageWidthDots, kMaxImageHeightDots));
    }
    const int row_bytes = block.Width / 8;
    // The printer takes exactly this many bytes as the picture; with fewer it would swallow the
    // commands after it, with more it would print the rest as text. A width of 384 and a height of
    // 100 need 48 * 100 = 4800 bytes.
    if (block.Data.size() != static_cast<std::size_t>(row_bytes) * static_cast<std::size_t>(block.Height)) {
      return Fail(Error::New("escpos: image data size mismatch"));
    }
    Bytes({0x1D, 0x76, 0x30, 0x00, static_cast<unsigned char>(row_bytes & 0xFF),
           static_cast<unsigned char>(row_bytes >> 8), static_cast<unsigned char>(block.Height & 0xFF),
           static_cast<unsigned char>(block.Height >> 8)});
    out_.append(block.Data);
    Bytes({0x0A});
    return Ok();
  }

  // No condition is tested here and nothing is repeated below: the inner blocks of either kind are
  // rendered once, in order.
  Status One(const IfBlock& block) { return Blocks(block.Blocks); }
  Status One(const EachBlock& block) { return Blocks(block.Blocks); }

  static Status RasterOnlyRefusal() {
    return Fail(Error::New("escpos: raster-only text rendering is outside POS-69 primitive scope"));
  }

  // One printed line: alignment, bold and size, the text, then the line feed and the resets.
  void Line(std::string_view text, std::string_view align, std::string_view font, bool bold) {
    Bytes({0x1B, 0x61, AlignByte(align), 0x1B, 0x45, static_cast<unsigned char>(bold ? 0x01 : 0x00), 0x1D, 0x21,
           FontSizeByte(font)});
    out_.append(text);
    // The line feed comes first because ESC a takes effect only at the start of a line.
    Bytes({0x0A, 0x1D, 0x21, 0x00, 0x1B, 0x45, 0x00, 0x1B, 0x61, 0x00});
  }

  const int cpl_;
  const CutType cut_;
  const bool raster_only_;
  const Codepage codepage_;
  std::string out_;
  // Scratch of the text lines, kept between lines.
  std::vector<std::string> encoded_;
  std::vector<ColumnView> views_;
  std::vector<int> widths_;
  std::string text_;
  std::string padded_;
};

}  // namespace escpos

// On failure the caller gets only the error; the bytes written up to then are dropped with the
// Renderer.
Result<std::string> Render(const std::vector<Block>& blocks, const RenderOptions& options) {
  return escpos::Renderer(options).Run(blocks);
}

}  // namespace norva::receipt::escpos
