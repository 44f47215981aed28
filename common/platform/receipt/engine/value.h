#pragma once
// The template engine's view of a document's data. A scope maps text keys to values; records, maps
// and lists are read in place through light views, never copied, so a document renders from the
// print context record as it stands.
//
// Key rule: a record declared with NORVA_JSON_RECORD gives one entry per member of its field table,
// under the member's name as declared (RestaurantName) and, when its JSON key's name part (the text
// before the first comma) is neither empty nor "-", also under that key ("restaurant_name"); a later
// member that produces the same key replaces an earlier one. A map with text keys gives its entries;
// any other value a scope with the single key "value". Members are normalised: optional and pointer
// members are followed (an empty one is absent), vectors become lists, records and text-keyed maps
// nested scopes, numbers and texts stay what they are.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/platform/base/time.h"
#include "common/platform/base/type_traits.h"
#include "common/platform/json/record.h"

namespace norva::receipt::engine {

class Value;

// A scope read in place: the object and how to look keys up in it.
struct ScopeView {
  struct Ops {
    // Writes the value under the key and answers true; false when the scope has no such key.
    bool (*lookup)(const void* object, std::string_view key, Value& out);
    bool (*empty)(const void* object);
  };
  const void* object = nullptr;
  const Ops* ops = nullptr;
};

// A list read in place.
struct ListView {
  struct Ops {
    std::size_t (*size)(const void* object);
    Value (*at)(const void* object, std::size_t i);
  };
  const void* object = nullptr;
  const Ops* ops = nullptr;
};

// An instant: a value that only prints, through its own text form (RFC 3339 in UTC).
struct Instant {
  Time at{};
};

// One normalised value, trivially copied. Texts, lists and scopes refer to the data they were read
// from, which must outlive the value.
class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string_view, ListView,
                               ScopeView, Instant>;
  Value() = default;
  template <class T>
  requires std::is_constructible_v<Storage, T> Value(T v) : v_(std::move(v)) {}  // NOLINT: implicit on purpose

  bool IsAbsent() const { return std::holds_alternative<std::monostate>(v_); }
  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};
static_assert(std::is_trivially_copyable_v<Value::Storage>);

// The dynamic data of documents built as maps (and of tests): a tree of plain values.
struct Data;
using DataMap = std::map<std::string, Data, std::less<>>;
using DataList = std::vector<Data>;
struct Data {
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, DataList, DataMap> v;
};

template <class T>
Value ValueOf(const T& v);

namespace detail {

template <class T>
concept FieldTabled = requires {
  NorvaJsonFields(static_cast<const T*>(nullptr));
};

using ::norva::IsOptional;
using ::norva::IsTextMap;
using ::norva::IsVector;
template <class T>
struct IsSmartPointer : std::false_type {};
template <class T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

// The name part of a JSON key declaration: the text before its first comma.
constexpr std::string_view JsonNamePart(const char* key) {
  std::string_view k(key);
  return k.substr(0, k.find(','));
}

template <class Record>
const auto& FieldTable() {
  static const auto fields = NorvaJsonFields(static_cast<const Record*>(nullptr));
  return fields;
}

// Reads the I-th member of the record's field table.
template <class Record, std::size_t I>
Value GetField(const void* object) {
  return ValueOf(static_cast<const Record*>(object)->*(std::get<I>(FieldTable<Record>()).member));
}

// Keys ordered by length first, so a search compares bytes only among keys of the searched length.
struct KeyOrder {
  bool operator()(std::string_view a, std::string_view b) const {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }
};

// Every key of a record's scope, in KeyOrder, with the reader of the member it names: each member under its
// name and its JSON key; a later member that produces the same key replaces an earlier one. Built once
// per record type.
using FieldGetter = Value (*)(const void*);
using KeyIndex = std::vector<std::pair<std::string_view, FieldGetter>>;

template <class Record, std::size_t... I>
KeyIndex BuildKeyIndex(std::index_sequence<I...>) {
  const auto& fields = FieldTable<Record>();
  std::map<std::string_view, FieldGetter, KeyOrder> keys;
  auto add = [&](const char* member_name, const char* json_key, FieldGetter getter) {
    keys.insert_or_assign(std::string_view(member_name), getter);
    const std::string_view json = JsonNamePart(json_key);
    if (!json.empty() && json != "-") keys.insert_or_assign(json, getter);
  };
  (add(std::get<I>(fields).member_name, std::get<I>(fields).name, &GetField<Record, I>), ...);
  return KeyIndex(keys.begin(), keys.end());
}

template <class Record>
const KeyIndex& KeyIndexOf() {
  static const KeyIndex index = BuildKeyIndex<Record>(
      std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(FieldTable<Record>())>>>{});
  return index;
}

template <class Record>
bool RecordLookup(const void* object, std::string_view key, Value& out) {
  const KeyIndex& index = KeyIndexOf<Record>();
  auto it = std::lower_bound(index.begin(), index.end(), key,
                             [](const auto& entry, std::string_view k) { return KeyOrder{}(entry.first, k); });
  if (it == index.end() || it->first != key) return false;
  out = it->second(object);
  return true;
}

template <class Record>
bool RecordEmpty(const void*) {
  return std::tuple_size_v<std::decay_t<decltype(FieldTable<Record>())>> == 0;
}

template <class Record>
inline constexpr ScopeView::Ops kRecordOps{&RecordLookup<Record>, &RecordEmpty<Record>};

template <class Map>
bool MapLookup(const void* object, std::string_view key, Value& out) {
  const auto& map = *static_cast<const Map*>(object);
  auto it = [&] {
    if constexpr (requires { typename Map::key_compare::is_transparent; }) {
      return map.find(key);
    } else {
      return map.find(std::string(key));
    }
  }();
  if (it == map.end()) return false;
  out = ValueOf(it->second);
  return true;
}

template <class Map>
bool MapEmpty(const void* object) {
  return static_cast<const Map*>(object)->empty();
}

template <class Map>
inline constexpr ScopeView::Ops kMapOps{&MapLookup<Map>, &MapEmpty<Map>};

template <class Vector>
std::size_t VectorSize(const void* object) {
  return static_cast<const Vector*>(object)->size();
}

template <class Vector>
Value VectorAt(const void* object, std::size_t i) {
  return ValueOf((*static_cast<const Vector*>(object))[i]);
}

template <class Vector>
inline constexpr ListView::Ops kVectorOps{&VectorSize<Vector>, &VectorAt<Vector>};

Value DataValue(const Data& data);

}  // namespace detail

// The normalised value of one member or entry.
template <class T>
Value ValueOf(const T& v) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return Value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return Value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return Value(std::string_view(v));
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return v == nullptr ? Value() : Value(std::string_view(v));
  } else if constexpr (std::is_same_v<U, Time>) {
    return Value(Instant{v});
  } else if constexpr (std::is_same_v<U, Data>) {
    return detail::DataValue(v);
  } else if constexpr (detail::IsOptional<U>::value) {
    return v ? ValueOf(*v) : Value();
  } else if constexpr (std::is_pointer_v<U> || detail::IsSmartPointer<U>::value) {
    return v ? ValueOf(*v) : Value();
  } else if constexpr (detail::IsVector<U>::value) {
    return Value(ListView{&v, &detail::kVectorOps<U>});
  } else if constexpr (detail::IsTextMap<U>::value) {
    return Value(ScopeView{&v, &detail::kMapOps<U>});
  } else if constexpr (detail::FieldTabled<U>) {
    return Value(ScopeView{&v, &detail::kRecordOps<U>});
  } else {
    static_assert(sizeof(U) == 0, "the template engine cannot read this member type");
  }
}

// A scope holding one value under the key "value"; the object is that value.
extern const ScopeView::Ops kSingleValueOps;
// A scope without keys.
extern const ScopeView::Ops kEmptyScopeOps;

// The scope the key rule makes of a value: a nested scope stays itself; absent gives an empty scope;
// any other value a scope of the single key "value" holding it (the value must outlive the scope).
ScopeView ScopeOfValue(const Value& value);

}  // namespace norva::receipt::engine
