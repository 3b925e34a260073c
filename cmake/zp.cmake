# Folder conventions: each folder is one static library of all its sources,
# each test folder one GoogleTest executable of all its sources, labelled by folder.
# Adding a file never means editing a CMakeLists.

# The standard headers most C++ files of the libraries include, precompiled
# per library (parsing them was half the compile of a typical engine or
# backend file); the op library lists its own. A library whose files define
# feature macros before their first include takes NO_PCH.
set(ZP_LIB_PCH_HEADERS <algorithm> <array> <atomic> <cmath> <cstdint> <cstring> <functional> <limits> <map>
    <memory> <mutex> <string> <string_view> <type_traits> <unordered_map> <vector>)

# zp_pch_program(<name> HEADERS <headers>... [LIBS <targets>...] [INCLUDES <dirs>...]):
# an empty program that only precompiles the headers, for programs of its
# flags to reuse (REUSE_FROM); LIBS and INCLUDES give the headers what they need.
function(zp_pch_program name)
  cmake_parse_arguments(A "" "" "HEADERS;LIBS;INCLUDES" ${ARGN})
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "int main() { return 0; }\n")
  endif()
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_include_directories(${name} PRIVATE ${A_INCLUDES})
  target_precompile_headers(${name} PRIVATE ${A_HEADERS})
endfunction()

# zp_folder_library(<name> [DEPS <targets>...] [NO_PCH])
function(zp_folder_library name)
  cmake_parse_arguments(A "NO_PCH" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/include/")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    set_property(GLOBAL APPEND PROPERTY ZP_SKEL_LIBS ${name})
    # Code built into the library may call its unexported inline readers; op
    # packages compiled against the same headers may not.
    target_compile_definitions(${name} PRIVATE ZP_INSIDE_LIBRARY=1)
    # Worth its own compile only over a few files.
    set(cxx ${srcs})
    list(FILTER cxx INCLUDE REGEX "\\.cpp$")
    list(LENGTH cxx n_cxx)
    if(ZP_PCH AND NOT A_NO_PCH AND n_cxx GREATER_EQUAL 4)
      target_precompile_headers(${name} PRIVATE ${ZP_LIB_PCH_HEADERS})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# zp_link_whole(<target> <static libs>...): links every object of the libraries,
# so that start-up registrations in otherwise unreferenced objects are kept, and
# takes their usage requirements (include paths, dependencies).
# (Written as raw options: CMake refuses a library linked both whole and not.
# One SHELL: group per library, as CMake drops repeated separate options.)
function(zp_link_whole target)
  foreach(w ${ARGN})
    target_link_options(${target} PRIVATE "SHELL:-Wl,--whole-archive $<TARGET_FILE:${w}> -Wl,--no-whole-archive")
    add_dependencies(${target} ${w})
  endforeach()
  target_link_libraries(${target} PRIVATE ${ARGN})
endfunction()

# zp_skel_library(<target> <static libs>...): the DSP-side shared library made
# of the libraries, each linked whole.
function(zp_skel_library target)
  set(src ${CMAKE_BINARY_DIR}/skel_empty.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// the library is its folder libraries\n")
  endif()
  add_library(${target} SHARED ${src})
  zp_link_whole(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE zp_platform)
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  # Calls between its own exported functions bind inside the library: nothing
  # loaded beside it replaces them, and a call through the PLT costs a jump and a thunk.
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic-functions)
endfunction()

# The headers every test program includes first, precompiled once for all of
# them (zp_test_pch, tests/CMakeLists.txt): GoogleTest and the standard headers
# most tests include. A program whose files nearly all include the same headers
# of this tree precompiles its own (zp_folder_tests PCH): only headers that
# rarely change, since touching one rebuilds every file of the program. (Their
# warnings are still reported: only CMake's wrapper is a system header.)
set(ZP_TEST_PCH_HEADERS
    <gtest/gtest.h> <algorithm> <array> <cmath> <cstdint> <cstring> <functional> <limits> <map> <memory>
    <random> <set> <string> <string_view> <tuple> <vector>)

# GCC 12's flow warnings that misfire on optimized test code (tests/CMakeLists.txt).
set(ZP_TEST_FLOW_WARNINGS_OFF -Wno-array-bounds -Wno-maybe-uninitialized -Wno-stringop-overflow
    -Wno-stringop-overread -Wno-restrict)

# zp_folder_tests(<name> LABEL <folder_label> [LIBS <targets>...] [WHOLE <targets>...] [STANDALONE])
# WHOLE libraries are linked whole, so start-up registrations in them run.
# STANDALONE leaves out the shared fixtures (and so every engine library).
# PCH headers of this tree (paths from the source root) are precompiled with
# the shared ones for this program alone. OPT is the program's optimization
# level in the normal build (tests/CMakeLists.txt: ZP_TEST_OPT otherwise), and
# under the sanitizers for the programs of ZP_SANITIZE_OPT_TESTS.
# UNITY compiles the files in batches (ZP_SANITIZE_UNITY files a unit under
# the sanitizers, ZP_TEST_UNITY otherwise): each file's helpers are in a
# namespace of its own.
function(zp_folder_tests name)
  cmake_parse_arguments(A "STANDALONE;BY_SUITE;UNITY" "LABEL;OPT" "LIBS;WHOLE;PCH" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  if(ZP_SANITIZE)
    set(batch ${ZP_SANITIZE_UNITY})
  else()
    set(batch ${ZP_TEST_UNITY})
  endif()
  if(A_UNITY AND batch GREATER 1)
    # At -O0 (with or without the checks), the code generated for the inline
    # and template functions every file uses was most of a compile; a batch
    # does it once. The batch files name their sources from the source root
    # (found on the include path), not by absolute path: two clones then
    # write the same batch files, and ccache shares their objects.
    set(units)
    set(unit_text "")
    set(in_unit 0)
    list(LENGTH srcs n_srcs)
    set(k 0)
    foreach(src IN LISTS srcs)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
      string(APPEND unit_text "#include \"${rel}\"\n")
      math(EXPR in_unit "${in_unit} + 1")
      math(EXPR k "${k} + 1")
      if(in_unit EQUAL batch OR k EQUAL n_srcs)
        list(LENGTH units u)
        set(unit ${CMAKE_CURRENT_BINARY_DIR}/${name}_batches/batch_${u}.cpp)
        # Written only when its text changes: no rebuild on a re-run of cmake.
        file(CONFIGURE OUTPUT ${unit} CONTENT "${unit_text}" @ONLY)
        list(APPEND units ${unit})
        set(unit_text "")
        set(in_unit 0)
      endif()
    endforeach()
    add_executable(${name} ${units})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  else()
    add_executable(${name} ${srcs})
  endif()
  zp_link_whole(${name} ${A_WHOLE})
  set(support zp_test_support)
  if(A_STANDALONE)
    set(support)
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS} ${support} GTest::gtest GTest::gtest_main)
  target_link_options(${name} PRIVATE ${ZP_PROGRAM_LINKER})
  set(opt ${A_OPT})
  if(ZP_SANITIZE AND NOT name IN_LIST ZP_SANITIZE_OPT_TESTS)
    set(opt)
  endif()
  if(opt)
    # The last -O wins; the shared header was built at the other level.
    target_compile_options(${name} PRIVATE ${opt})
    if(ZP_SANITIZE)
      # The flow warnings test code leaves off in the normal build.
      target_compile_options(${name} PRIVATE ${ZP_TEST_FLOW_WARNINGS_OFF})
    endif()
  endif()
  if(TARGET zp_test_pch AND (A_PCH OR opt))
    # Quoted, found on the include path: the generated header names no
    # directory of this machine, so ccache can share it between clones.
    list(TRANSFORM A_PCH PREPEND "\"")
    list(TRANSFORM A_PCH APPEND "\"")
    target_precompile_headers(${name} PRIVATE ${ZP_TEST_PCH_HEADERS} ${A_PCH})
  elseif(TARGET zp_test_pch)
    target_precompile_headers(${name} REUSE_FROM zp_test_pch)
  endif()
  # Under the sanitizers the test programs carry up to millions of relocated
  # check records, applied again by each of their thousands of processes (a
  # sixth of a second each for a program that links the op library whole):
  # linked at a fixed address above the 32-bit shadow (whose range a large
  # program would overlap at the default one), they start with none to apply,
  # and link in half the time.
  if(ZP_SANITIZE AND ZP_HAVE_LLD)
    target_link_options(${name} PRIVATE -no-pie -Wl,--image-base=0x40000000)
  endif()
  # One label per folder ("engine_os"); ctest -L takes a regex, so -L engine
  # selects every engine folder.
  if(A_BY_SUITE)
    zp_suite_tests(${name} ${A_LABEL})
  else()
    gtest_discover_tests(${name}
      PROPERTIES LABELS "${A_LABEL}"
      TEST_PREFIX "${name}."
      DISCOVERY_TIMEOUT 60
      DISCOVERY_MODE PRE_TEST)
  endif()
  if(ZP_SANITIZE)
    # Read after the program's tests are listed (names of other programs'
    # tests are ignored there).
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_SOURCE_DIR}/cmake/zp_sanitize_costs.cmake)
  endif()
endfunction()

# zp_suite_tests(<program> <label>): one ctest test per GoogleTest suite of the
# program, found when ctest starts (as gtest_discover_tests does per test). For
# the programs that link the whole op library: under the sanitizers each of
# their processes spends about a second starting (the checks' static records
# are relocated and registered), which one process per test paid thousands of
# times; a suite's tests share one process, as they do when run by hand.
function(zp_suite_tests name label)
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake)
  set(exe $<TARGET_FILE:${name}>)
  file(GENERATE OUTPUT ${include_file} CONTENT
"if(NOT EXISTS \"${exe}\")
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
  return()
endif()
if(NOT EXISTS \"${tests_file}\" OR \"${exe}\" IS_NEWER_THAN \"${tests_file}\")
  execute_process(COMMAND \"${CMAKE_COMMAND}\" -D \"EXE=${exe}\" -D \"OUT=${tests_file}\"
                  -D \"PREFIX=${name}.\" -D \"LABEL=${label}\" -D \"WORKDIR=${CMAKE_CURRENT_BINARY_DIR}\"
                  -D TIMEOUT=60 -P \"${CMAKE_SOURCE_DIR}/cmake/zp_suite_tests.cmake\"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    add_test(${name}_NOT_LISTED ${name}_NOT_LISTED)
    return()
  endif()
endif()
include(\"${tests_file}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
