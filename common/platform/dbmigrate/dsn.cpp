/*
 * Builds the SQLite connection text byte by byte, so UTF-8 names are escaped one byte at a time.
 */
#include "common/platform/dbmigrate/dsn.h"

#include <cstring>

namespace norva::dbmigrate {

namespace dsn {
bool KeptInPath(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating zero, so NUL is excluded explicitly and becomes %00.
  return std::strchr("-_.~$&+,/:;=@", c) != nullptr && c != '\0';
}
}  // namespace dsn

std::string SQLiteDSN(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch == '\\' ? '/' : ch);
    if (dsn::KeptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  out += "?_txlock=immediate";
  return out;
}

}  // namespace norva::dbmigrate
