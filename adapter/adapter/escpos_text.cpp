/*
 * Turns a byte stream meant for a receipt printer into readable lines in one forward pass. Each
 * step reads one byte, works out the length of the command it starts, and moves the index past it,
 * so operands and image data do not leak into the text. Lines collects the result, and the pass
 * keeps one mode, whether high bytes are read as code page 866.
 */
#include "adapter/adapter/escpos_text.h"

#include "common/platform/base/strings.h"

namespace norva::adapter {

namespace escpos_text {

// The walk's state: the line being built and the lines finished.
struct Lines {
  std::vector<std::string> done;
  std::string current;

  // Trims trailing spaces only and stores the line even when it is empty, so "a\n\nb" keeps its
  // blank line.
  void Finish() {
    std::size_t end = current.size();
    while (end > 0 && current[end - 1] == ' ') --end;
    current.resize(end);
    done.push_back(std::move(current));
    current.clear();
  }
  // Ends a pending line without adding a blank one when nothing is pending, as after a line feed.
  void Flush() {
    if (!current.empty()) Finish();
  }
  void Add(std::string_view line) {
    Flush();
    done.emplace_back(line);
  }
};

}  // namespace escpos_text

char32_t decodeByteCP866(unsigned char b) {
  if (b == 0x09 || b == 0x0A || b == 0x0D) return b;
  if (b >= 0x20 && b <= 0x7E) return b;
  // 0x80 + 0x390 = 0x410 (А) and 0xAF gives 0x43F (п); the rest of the lower-case letters start at
  // 0xE0, hence the second offset, where 0xE0 gives 0x440 (р).
  if (b >= 0x80 && b <= 0xAF) return static_cast<char32_t>(b) + 0x390;
  if (b >= 0xE0 && b <= 0xEF) return static_cast<char32_t>(b) + 0x360;
  if (b == 0xF0) return 0x0401;
  if (b == 0xF1) return 0x0451;
  if (b == 0xFC) return 0x2116;
  return 0xFFFD;
}

std::string DecodeCP866(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char b : data) AppendRune(out, decodeByteCP866(b));
  return out;
}

std::vector<std::string> decodeESCPOSLines(std::string_view data) {
  escpos_text::Lines lines;
  const std::size_t n = data.size();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  bool cp866 = false;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = at(i);
    if (b == 0x0A) {
      lines.Finish();
      i += 1;
    } else if (b == 0x0D) {
      i += 1;
    } else if (b == 0x1B) {
      if (i + 1 >= n) break;
      const unsigned char c = at(i + 1);
      if (c == 'E' || c == 'a') {
        i += 3;
      } else if (c == 'p') {
        i += 5;
      } else if (c == 't') {
        // A value other than 17 switches decoding off again.
        if (i + 2 < n) cp866 = at(i + 2) == 17;
        i += 3;
      } else {
        i += 2;
      }
    } else if (b == 0x1D) {
      if (i + 1 >= n) break;
      const unsigned char c = at(i + 1);
      if (c == '!' || c == 'H' || c == 'h') {
        i += 3;
      } else if (c == '(') {
        // Byte i + 6 is read below, so seven bytes must remain; i < n keeps the subtraction from
        // wrapping.
        if (n - i < 7) break;
        const std::size_t pl = at(i + 3), ph = at(i + 4);
        // Only the print function (0x51) adds a line; storing the QR data would otherwise show the
        // same code twice.
        if (at(i + 6) == 0x51) lines.Add("[QR]");
        i += 5 + pl + 256 * ph;
      } else if (c == 'V') {
        lines.Add(std::string(32, '-'));
        i += 3;
      } else if (c == 'k') {
        if (n - i < 4) break;
        const std::size_t m = at(i + 3);
        lines.Add("[BARCODE]");
        i += 4 + m;
      } else if (c == 'v') {
        if (n - i < 8) break;
        const std::size_t xl = at(i + 4), xh = at(i + 5), yl = at(i + 6), yh = at(i + 7);
        lines.Add("[IMAGE]");
        // Width in bytes times rows: 48 and 100 give 8 + 4800 = 4808 bytes to skip.
        i += 8 + (xl + 256 * xh) * (yl + 256 * yh);
      } else {
        i += 2;
      }
    } else if (b >= 0x20 && b <= 0x7E) {
      lines.current += static_cast<char>(b);
      i += 1;
    } else if (b >= 0x80) {
      if (cp866) {
        AppendRune(lines.current, decodeByteCP866(b));
      } else {
        lines.current += '?';
      }
      i += 1;
    } else {
      i += 1;
    }
  }
  lines.Flush();
  return std::move(lines.done);
}

}  // namespace norva::adapter
