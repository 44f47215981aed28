#pragma once
// Declarative JSON field tables for records. A record lists its members once:
//
//   struct PinLoginRequest { std::string PIN; std::string ClientDeviceID; };
//   NORVA_JSON_RECORD(PinLoginRequest, (PIN, "pin"), (ClientDeviceID, "client_device_id", kOmitEmpty));
//
// The table drives strict decoding (unknown member, wrong type → error) and encoding in the listed
// order with the omit-when-empty rule (common/platform/json/codec.h). Each field also carries the
// member's own name as declared, so other readers of a record (the receipt template engine) reach a
// member under both names from the same table. This header is light: it needs no JSON library, so
// records can be declared in widely included headers.

#include <tuple>

namespace norva::json {

using FieldFlags = unsigned;
namespace field_flags {
// Leave the member out when it holds its empty value ("", 0, false, empty list or map, no value).
inline constexpr FieldFlags kOmitEmpty = 1u << 0;
// A text member (or a list of texts) that holds one JSON value as its text (empty: null), written as
// that value rather than as a string; decoding keeps the value's text as the JSON writer writes it.
inline constexpr FieldFlags kRawJSON = 1u << 1;
}  // namespace field_flags

template <class Record, class Member>
struct Field {
  Member Record::*member;
  const char* name;         // the JSON key
  FieldFlags flags;
  const char* member_name;  // the member as declared, e.g. "RestaurantName"
};

template <class Record, class Member>
constexpr Field<Record, Member> MakeField(const char* member_name, Member Record::*member, const char* name,
                                          FieldFlags flags = 0) {
  return {member, name, flags, member_name};
}

}  // namespace norva::json

#define NORVA_PP_PARENS_ ()
// 64 rescans: a record lists at most 64 members (a longer list leaves NORVA_PP_FOR_EACH_AGAIN_ in the
// text, a compile error). Each level of rescans costs the preprocessor the whole list again.
#define NORVA_PP_EXPAND_(...) NORVA_PP_EXPAND3_(NORVA_PP_EXPAND3_(NORVA_PP_EXPAND3_(NORVA_PP_EXPAND3_(__VA_ARGS__))))
#define NORVA_PP_EXPAND3_(...) NORVA_PP_EXPAND2_(NORVA_PP_EXPAND2_(NORVA_PP_EXPAND2_(NORVA_PP_EXPAND2_(__VA_ARGS__))))
#define NORVA_PP_EXPAND2_(...) NORVA_PP_EXPAND1_(NORVA_PP_EXPAND1_(NORVA_PP_EXPAND1_(NORVA_PP_EXPAND1_(__VA_ARGS__))))
#define NORVA_PP_EXPAND1_(...) __VA_ARGS__
#define NORVA_PP_FOR_EACH_(macro, ctx, ...) \
  __VA_OPT__(NORVA_PP_EXPAND_(NORVA_PP_FOR_EACH_HELPER_(macro, ctx, __VA_ARGS__)))
#define NORVA_PP_FOR_EACH_HELPER_(macro, ctx, a1, ...) \
  macro(ctx, a1) __VA_OPT__(, NORVA_PP_FOR_EACH_AGAIN_ NORVA_PP_PARENS_(macro, ctx, __VA_ARGS__))
#define NORVA_PP_FOR_EACH_AGAIN_() NORVA_PP_FOR_EACH_HELPER_
#define NORVA_PP_UNPAREN_(...) __VA_ARGS__
#define NORVA_JSON_CALL_(m, ...) m(__VA_ARGS__)
#define NORVA_JSON_FIELD_(T, f) NORVA_JSON_CALL_(NORVA_JSON_FIELD_I_, T, NORVA_PP_UNPAREN_ f)
#define NORVA_JSON_FIELD_I_(T, member, ...) ::norva::json::MakeField(#member, &T::member, __VA_ARGS__)

// Declares the field table of a record; place it in the record's namespace.
// The table is a function template whose body names the record through its parameter, so the
// tuple of fields is built only in the files that read or write the record; a header that merely
// declares records costs its readers no tuple instantiations.
#define NORVA_JSON_RECORD(Type, ...)                                                        \
  template <class NorvaJsonRecord_ = Type>                                                  \
  [[maybe_unused]] inline auto NorvaJsonFields(const Type*) {                               \
    using namespace ::norva::json::field_flags;                                             \
    return std::make_tuple(NORVA_PP_FOR_EACH_(NORVA_JSON_FIELD_, NorvaJsonRecord_, __VA_ARGS__)); \
  }
