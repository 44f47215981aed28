#pragma once
// Traits that tell the container kinds a field-by-field encoder walks into.

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace norva {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// A map keyed by text, written as an object.
template <class T>
struct IsTextMap : std::false_type {};
template <class V, class C, class A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {};

}  // namespace norva
