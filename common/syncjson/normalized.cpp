/*
 * Undoes two escapes in encoded JSON in one left-to-right scan.
 */
#include "common/syncjson/normalized.h"

namespace norva::syncjson {

std::string RestoreLineSeparators(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '\\' || i + 1 >= encoded.size()) {
      out += encoded[i];
      continue;
    }
    std::string_view rest = encoded.substr(i);
    if (rest.starts_with("\\u2028")) {
      out += "\xE2\x80\xA8";
      // The loop's own ++i steps over the sixth byte.
      i += 5;
    } else if (rest.starts_with("\\u2029")) {
      out += "\xE2\x80\xA9";
      i += 5;
    } else {
      // Taking both bytes stops the second backslash from starting an escape.
      out += encoded[i];
      out += encoded[i + 1];
      ++i;
    }
  }
  return out;
}

}  // namespace norva::syncjson
