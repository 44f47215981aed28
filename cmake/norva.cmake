# Build helpers: one static library per package, tests collected per area into one binary each.

# File-private helpers: unity builds (NORVA_UNITY, below) compile up to 16 .cpp files of a target as one
# translation unit, where an anonymous namespace, a static function or a file-level using-directive of
# one file is seen by the files after it and two files' helpers of the same name collide. So a .cpp
# file keeps its private helpers in a namespace named after the file, inside the package namespace
# (helpers of foo_bar.cpp in `norva::<area>::foo_bar`), and calls them qualified (`foo_bar::Helper`)
# or through a using-declaration inside a function; a test file puts everything in
# `norva::<area>::<file>`. No `namespace {` and no static helper functions in a .cpp file, and a
# using-directive only inside the file's own namespace.

# Unity builds (NORVA_UNITY) batch a target's .cpp files into files of our own that include each source
# by its path below the source root, found through the root's include directory. CMake's own batch
# files name every source by its absolute path, so a checkout at another path could not reuse ccache's
# results; these batch files read the same wherever the checkout is. The batches are made once every
# target has all its sources (norva_finalize_unity, at the end of the top-level list).
function(norva_unity_ target)
  if(NORVA_UNITY)
    set_property(GLOBAL APPEND PROPERTY NORVA_UNITY_TARGETS ${target})
  endif()
endfunction()

function(norva_unity_batch_ target index content)
  get_target_property(bin_dir ${target} BINARY_DIR)
  set(file ${bin_dir}/norva_unity/${target}_${index}.cpp)
  # Written only when its text changes, so a reconfigure rebuilds nothing.
  file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
  target_sources(${target} PRIVATE ${file})
endfunction()

function(norva_finalize_unity)
  get_property(targets GLOBAL PROPERTY NORVA_UNITY_TARGETS)
  foreach(target ${targets})
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    # A target may ask for smaller units (NORVA_UNITY_BATCH_SIZE on the target) where its files are
    # heavy enough that sixteen of them need over 2 GiB to compile.
    get_target_property(batch_size ${target} NORVA_UNITY_BATCH_SIZE)
    if(NOT batch_size OR batch_size GREATER NORVA_UNITY_BATCH_SIZE)
      set(batch_size ${NORVA_UNITY_BATCH_SIZE})
    endif()
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    set(batched)
    set(content "")
    set(count 0)
    set(index 0)
    foreach(src ${sources})
      if(NOT src MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${dir})
      get_source_file_property(skip ${abs} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
      string(FIND "${abs}" "${PROJECT_BINARY_DIR}/" in_build)
      string(FIND "${abs}" "${PROJECT_SOURCE_DIR}/" in_source)
      if(skip OR in_build EQUAL 0 OR NOT in_source EQUAL 0)
        continue()
      endif()
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
      string(APPEND content "#include \"${rel}\"\n")
      list(APPEND batched ${abs})
      math(EXPR count "${count} + 1")
      if(count EQUAL batch_size)
        norva_unity_batch_(${target} ${index} "${content}")
        math(EXPR index "${index} + 1")
        set(content "")
        set(count 0)
      endif()
    endforeach()
    if(count GREATER 0)
      norva_unity_batch_(${target} ${index} "${content}")
    endif()
    if(batched)
      set_source_files_properties(${batched} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    endif()
  endforeach()
endfunction()

# norva_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(norva_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  norva_unity_(${name})
endfunction()

# Appends the SOURCES (made absolute) and DEPS of the arguments to two global properties, so a
# binary built at the end of configuration can collect what every package registered.
function(norva_collect_ sources_property deps_property)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(abs_sources)
  foreach(src ${ARG_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    list(APPEND abs_sources ${abs})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ${sources_property} ${abs_sources})
  set_property(GLOBAL APPEND PROPERTY ${deps_property} ${ARG_DEPS})
endfunction()

# norva_tests(<area> SOURCES ... [DEPS ...]): adds test sources to the area's test binary.
function(norva_tests area)
  set_property(GLOBAL APPEND PROPERTY NORVA_TEST_AREAS ${area})
  norva_collect_(NORVA_TEST_SOURCES_${area} NORVA_TEST_DEPS_${area} ${ARGN})
endfunction()

# Creates one test binary per area (norva_<area>_test) and registers it with CTest.
function(norva_finalize_tests)
  get_property(areas GLOBAL PROPERTY NORVA_TEST_AREAS)
  if(NOT areas)
    return()
  endif()
  list(REMOVE_DUPLICATES areas)
  foreach(area ${areas})
    get_property(sources GLOBAL PROPERTY NORVA_TEST_SOURCES_${area})
    get_property(deps GLOBAL PROPERTY NORVA_TEST_DEPS_${area})
    list(REMOVE_DUPLICATES deps)
    set(bin norva_${area}_test)
    add_executable(${bin} ${sources})
    target_link_libraries(${bin} PRIVATE ${deps} norva_testing GTest::gmock GTest::gtest_main)
    # The tests' own code is built without optimisation: the libraries under test keep the release
    # build's -O3, and a test unit costs the compiler about a third of the time it takes at -O3.
    target_compile_options(${bin} PRIVATE $<$<CONFIG:Release>:-O0>)
    # ccache cannot serve translation units built against a precompiled header, so the header is only
    # precompiled where no ccache is in use; unity batches already share the test headers' parse.
    if(NOT CCACHE_PROGRAM)
      target_precompile_headers(${bin} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <string> <vector> <memory>)
    endif()
    norva_unity_(${bin})
    add_test(NAME ${area} COMMAND ${bin})
    set_tests_properties(${area} PROPERTIES ENVIRONMENT "NORVA_TEST_TMPDIR=${CMAKE_BINARY_DIR}/test-tmp")
  endforeach()
endfunction()

# norva_embed(<target> NAME <symbol> ROOT <dir> FILES ...): compiles the files into the target as an
# embedded read-only file tree reachable through norva::embed::FileTree <symbol>().
function(norva_embed target)
  cmake_parse_arguments(ARG "" "NAME;ROOT;NAMESPACE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${ARG_NAME}.cpp)
  set(abs_files)
  set(rel_files)
  foreach(f ${ARG_FILES})
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${ARG_ROOT})
    file(RELATIVE_PATH rel ${ARG_ROOT} ${abs})
    list(APPEND abs_files ${abs})
    list(APPEND rel_files ${rel})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND norva_embedfs_gen ${out} ${ARG_NAMESPACE} ${ARG_NAME} ${ARG_ROOT} ${rel_files}
    DEPENDS norva_embedfs_gen ${abs_files}
    COMMENT "Embedding ${ARG_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_link_libraries(${target} PUBLIC norva_platform_embed)
endfunction()

# norva_benchmarks(SOURCES ... [DEPS ...]): adds benchmark sources to the one norva_bench binary.
function(norva_benchmarks)
  norva_collect_(NORVA_BENCH_SOURCES NORVA_BENCH_DEPS ${ARGN})
endfunction()

function(norva_finalize_benchmarks)
  get_property(sources GLOBAL PROPERTY NORVA_BENCH_SOURCES)
  if(NOT sources)
    return()
  endif()
  get_property(deps GLOBAL PROPERTY NORVA_BENCH_DEPS)
  list(REMOVE_DUPLICATES deps)
  add_executable(norva_bench ${sources})
  target_link_libraries(norva_bench PRIVATE ${deps} norva_testing benchmark::benchmark_main)
endfunction()
