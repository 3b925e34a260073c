# Run at ctest time (the include file of zp_folder_tests ... BY_SUITE): lists
# the program's tests and adds one ctest test per GoogleTest suite, named
# <prefix><suite>, running that suite alone. Rewritten when the program is
# newer than the list.
#   -D EXE=<program> -D OUT=<tests file> -D PREFIX=<prefix> -D LABEL=<label>
#   -D WORKDIR=<dir> -D TIMEOUT=<listing timeout>
execute_process(COMMAND "${EXE}" --gtest_list_tests WORKING_DIRECTORY "${WORKDIR}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT ${TIMEOUT})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${EXE} failed (${rc}):\n${listing}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(body "")
foreach(line IN LISTS lines)
  # A suite line: "Suite." or "Prefix/Suite/0.  # TypeParam = ..."; test lines are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND body
      "add_test([=[${PREFIX}${suite}]=] [=[${EXE}]=] [=[--gtest_filter=${suite}.*]=])\n"
      "set_tests_properties([=[${PREFIX}${suite}]=] PROPERTIES LABELS [=[${LABEL}]=] "
      "WORKING_DIRECTORY [=[${WORKDIR}]=])\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${body}")
