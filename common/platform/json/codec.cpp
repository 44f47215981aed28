#include "common/platform/json/codec.h"

namespace norva::json {

namespace codec {

std::string HtmlEscape(std::string text) {
  // '<', '>' and '&' never occur in JSON outside strings, so replacing them everywhere is exact.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// Stops the DOM parser after the first complete value instead of insisting on end of input.
Result<Json> Parse(std::string_view text, bool whole) {
  Json result;
  nlohmann::detail::json_sax_dom_parser<Json> sax(result, /*allow_exceptions=*/false);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, whole);
  if (!ok || result.is_discarded()) {
    // Parse once more with exceptions to obtain the reader's message.
    try {
      if (whole) {
        [[maybe_unused]] Json parsed = Json::parse(text.begin(), text.end());
      } else {
        Json probe;
        nlohmann::detail::json_sax_dom_parser<Json> probe_sax(probe, /*allow_exceptions=*/true);
        (void)Json::sax_parse(text.begin(), text.end(), &probe_sax, nlohmann::detail::input_format_t::json, false);
      }
    } catch (const Json::exception& e) {
      // The reader quotes the bytes it last read; a request body may hold a PIN or a token, and
      // this text reaches logs, so the quote is cut off.
      std::string message = e.what();
      if (auto pos = message.find("; last read:"); pos != std::string::npos) message.resize(pos);
      return Fail(Error::New(std::move(message)));
    }
    return Fail(Error::New("json: malformed value"));
  }
  return result;
}

}  // namespace codec

Result<Json> ParseFirstValue(std::string_view text) { return codec::Parse(text, false); }
Result<Json> ParseWhole(std::string_view text) { return codec::Parse(text, true); }

std::string Dump(const OrderedJson& value, bool html_safe) {
  std::string text = value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  return html_safe ? codec::HtmlEscape(std::move(text)) : text;
}

std::string Dump(const Json& value, bool html_safe) {
  std::string text = value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  return html_safe ? codec::HtmlEscape(std::move(text)) : text;
}

std::string DumpIndented(const Json& value, bool html_safe) {
  std::string text = value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
  return html_safe ? codec::HtmlEscape(std::move(text)) : text;
}

std::string_view TypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

}  // namespace norva::json
