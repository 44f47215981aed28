/*
 * Supplies two raw-text writers for MemberWriter, one normalising the text and one copying it;
 * both always return Ok, so neither stops the writer.
 */
#include "common/platform/json/member_writer.h"

namespace norva::json {

Status AppendDumpedRawText(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += "null";
    return Ok();
  }
  if (IsDumpForm(text)) {
    out += text;
    return Ok();
  }
  // A refusal by IsDumpForm doesn't mean invalid: "[ 1 ]" is refused for its spaces, then parsed
  // here and dumped as "[1]".
  Result<std::string> dumped = DumpedText(text);
  out += dumped ? std::string_view(*dumped) : std::string_view("null");
  return Ok();
}

Status AppendRawTextAsItStands(std::string& out, std::string_view text) {
  out += text;
  return Ok();
}

}  // namespace norva::json
