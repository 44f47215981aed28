/*
 * Compares JSON documents by value. Two texts are first compacted, then walked side by side in a
 * recursion that pairs object members by key and array elements by position. The basket check
 * builds on the same comparison by putting the base's lines into a copy of the candidate. The walk
 * works on string views into the texts, so these have to outlive it.
 */
#include "backend/delivery/app/json_equality.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/platform/json/raw_json.h"
#include "common/syncjson/delivery_canonical.h"

namespace norva::delivery::app {

namespace json_equality {

std::string_view TrimJSON(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Deep equality of two compact JSON texts, numbers by their literal text.
bool SameValue(std::string_view a, std::string_view b) {
  a = TrimJSON(a);
  b = TrimJSON(b);
  if (a.empty() || b.empty() || a.front() != b.front()) {
    // A string and a number may not share a first byte; anything else differing there differs.
    return false;
  }
  switch (a.front()) {
    case '{': {
      auto ma = json::RawObjectMembers(a);
      auto mb = json::RawObjectMembers(b);
      if (!ma || !mb || ma->size() != mb->size()) return false;
      // With equal sizes and no repeated key on either side, finding each member of a in the index
      // of b is enough, and no second pass from b is needed. {"x":1,"y":2} equals {"y":2,"x":1}.
      std::map<std::string_view, std::string_view> index;
      for (const json::RawMember& m : *mb) {
        if (!index.emplace(m.Key, m.Value).second) return false;  // a repeated member reads as no value
      }
      std::set<std::string_view> seen;
      for (const json::RawMember& m : *ma) {
        if (!seen.insert(m.Key).second) return false;
        auto it = index.find(m.Key);
        if (it == index.end() || !SameValue(m.Value, it->second)) return false;
      }
      return true;
    }
    case '[': {
      auto ea = json::RawArrayElements(a);
      auto eb = json::RawArrayElements(b);
      if (!ea || !eb || ea->size() != eb->size()) return false;
      for (std::size_t i = 0; i < ea->size(); ++i) {
        if (!SameValue((*ea)[i], (*eb)[i])) return false;
      }
      return true;
    }
    // Decoding first makes an escaped and a plain spelling of the same text equal.
    case '"': {
      auto sa = syncjson::delivery::DecodeJSONString(a);
      auto sb = syncjson::delivery::DecodeJSONString(b);
      return sa && sb && *sa == *sb;
    }
    default:
      return a == b;  // numbers by literal, true, false and null
  }
}

}  // namespace json_equality

bool equalProjectionJSON(std::string_view a, std::string_view b) {
  auto ca = json::CompactJSON(a);
  auto cb = json::CompactJSON(b);
  if (!ca || !cb) return false;
  return json_equality::SameValue(*ca, *cb);
}

bool sameAmendJSON(std::string_view a, std::string_view b) { return equalProjectionJSON(a, b); }

// Puts the base's lines in place of the candidate's and compares the whole documents, so a
// difference in another member still answers false. Both sides need a non-empty lines array first.
bool sameBasketExceptLines(std::string_view base_basket, std::string_view candidate_basket) {
  auto base = json::RawObjectMembers(base_basket);
  auto candidate = json::RawObjectMembers(candidate_basket);
  if (!base || !candidate) return false;
  const auto lines_ok = [](std::string_view lines) {
    auto elements = json::RawArrayElements(lines);
    return elements && !elements->empty();
  };
  const std::string_view base_lines = json::RawMemberValue(*base, "lines");
  if (base_lines.empty() || !lines_ok(base_lines) || !lines_ok(json::RawMemberValue(*candidate, "lines"))) {
    return false;
  }
  std::string rewritten = "{";
  bool first = true;
  for (const json::RawMember& m : *candidate) {
    if (!first) rewritten.push_back(',');
    first = false;
    syncjson::delivery::AppendCanonicalString(rewritten, m.Key);
    rewritten.push_back(':');
    // Base {"n":1,"lines":[1]} and candidate {"lines":[2],"n":1} give {"lines":[1],"n":1}, which
    // equals the base.
    rewritten.append(m.Key == "lines" ? base_lines : m.Value);
  }
  rewritten.push_back('}');
  return sameAmendJSON(base_basket, rewritten);
}

}  // namespace norva::delivery::app
