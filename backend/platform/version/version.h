#pragma once
// The product version text.

#include <string>
#include <string_view>

namespace norva::version {

// The environment variable's value trimmed of white space when it is not blank, else the built-in
// version "0.2.33".
std::string Resolve(std::string_view env_name);

}  // namespace norva::version
