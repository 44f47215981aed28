# Turns the ISO 4217 list of the currency-codes package (its data.js: a comment, then
# "module.exports = [ {...}, ... ];" whose array is plain JSON) into a C++ source holding the table.
#
#   cmake -DINPUT=<data.js> -DOUTPUT=<file.cpp> -P currencygen.cmake
#
# Every entry is kept as the list has it: the alpha code as written, the numeric code as an integer
# (0 when it is not a decimal number) and the minor unit (-1 when the list gives none). Which entries
# make up the active catalogue is decided by the program when it starts, not here. A list that does not
# have this shape stops the build.

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "currencygen: usage: cmake -DINPUT=<data.js> -DOUTPUT=<file.cpp> -P currencygen.cmake")
endif()
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "currencygen: ${INPUT} is missing: run scripts/install-deps.sh (make deps does it)")
endif()

file(READ "${INPUT}" text)
string(FIND "${text}" "module.exports" exports_at)
if(exports_at LESS 0)
  message(FATAL_ERROR "currencygen: ${INPUT} has no module.exports")
endif()
string(SUBSTRING "${text}" ${exports_at} -1 text)
string(FIND "${text}" "[" open_at)
string(FIND "${text}" "]" close_at REVERSE)
if(open_at LESS 0 OR close_at LESS open_at)
  message(FATAL_ERROR "currencygen: ${INPUT} does not export an array")
endif()
math(EXPR array_length "${close_at} - ${open_at} + 1")
string(SUBSTRING "${text}" ${open_at} ${array_length} list)

string(JSON count ERROR_VARIABLE json_error LENGTH "${list}")
if(json_error)
  message(FATAL_ERROR "currencygen: the list in ${INPUT} is not valid JSON: ${json_error}")
endif()
if(count EQUAL 0)
  message(FATAL_ERROR "currencygen: the list in ${INPUT} is empty")
endif()

set(rows "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON entry ERROR_VARIABLE json_error GET "${list}" ${i})
  if(NOT json_error)
    string(JSON code ERROR_VARIABLE json_error GET "${entry}" code)
  endif()
  if(json_error)
    message(FATAL_ERROR "currencygen: entry ${i} of ${INPUT} has no alpha code: ${json_error}")
  endif()
  # The code goes into a C++ string literal; anything but letters, digits and blanks is refused.
  if(NOT code MATCHES "^[A-Za-z0-9 ]*$")
    message(FATAL_ERROR "currencygen: entry ${i} of ${INPUT} has an unexpected alpha code \"${code}\"")
  endif()

  set(number 0)
  string(JSON number_text ERROR_VARIABLE json_error GET "${entry}" number)
  if(NOT json_error AND number_text MATCHES "^0*([0-9]+)$")
    set(number "${CMAKE_MATCH_1}")
  endif()

  set(digits -1)
  string(JSON digits_type ERROR_VARIABLE json_error TYPE "${entry}" digits)
  if(NOT json_error AND digits_type STREQUAL "NUMBER")
    string(JSON digits_text GET "${entry}" digits)
    if(digits_text MATCHES "^[0-9]$")
      set(digits "${digits_text}")
    endif()
  endif()

  string(APPEND rows "    {\"${code}\", ${number}, ${digits}},\n")
endforeach()

set(source "// Generated at build time from the ISO 4217 list of currency-codes (data.js) by tools/currencygen;
// do not edit.
#include \"backend/reference/domain/iso4217_table.h\"

namespace norva::reference {

namespace iso4217_table_generated {
constexpr ISO4217Entry kISO4217Entries[] = {
${rows}};
}  // namespace iso4217_table_generated

std::span<const ISO4217Entry> ISO4217Table() { return iso4217_table_generated::kISO4217Entries; }

}  // namespace norva::reference
")

# Rewrite only on change, so an unchanged list rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${source}")
