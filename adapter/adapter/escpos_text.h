#pragma once
// Text lines recovered from ESC/POS bytes for queues that print pages rather than printer bytes:
// printable text stays, formatting commands go, QR codes, barcodes and raster images become
// placeholder lines and a paper cut a dashed line. Code page 866 text (after ESC t 17) is decoded.

#include <string>
#include <string_view>
#include <vector>

namespace norva::adapter {

std::vector<std::string> decodeESCPOSLines(std::string_view data);

// One byte of code page 866: ASCII, tab, line feed and carriage return as they are, the Cyrillic
// letters, Ё, ё and №; U+FFFD for every other byte.
char32_t decodeByteCP866(unsigned char b);
// Every byte decoded, written as UTF-8: one character per byte.
std::string DecodeCP866(std::string_view data);

}  // namespace norva::adapter
