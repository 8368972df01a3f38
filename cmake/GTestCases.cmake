# Registers every case of a GoogleTest program with CTest, as CMake's
# gtest_discover_tests does, but with any number of labels on each case
# (gtest_discover_tests flattens a property list, so a second label turned
# into a property name and was lost).
#
# At configure time: updater_register_gtest_cases(TARGET WORKING_DIRECTORY
#   TIMEOUT RUN_SERIAL LABELS...) lists the cases after each link of TARGET
# and has CTest read them.
# After a link (script mode, -P): writes the add_test() lines for the cases.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: -D EXECUTABLE, WORKING_DIRECTORY, TIMEOUT, RUN_SERIAL,
  # LABELS (separated by ","), OUTPUT.
  execute_process(
    COMMAND "${EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${WORKING_DIRECTORY}"
    OUTPUT_VARIABLE listing
    RESULT_VARIABLE status
    TIMEOUT 60)
  if(NOT status EQUAL 0)
    file(REMOVE "${OUTPUT}")
    message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}")
  endif()
  string(REPLACE "," ";" labels "${LABELS}")
  # Bracket arguments keep every character of a case name as it is.
  set(script "")
  set(suite "")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # "Suite.  # TypeParam = ..." opens a suite; "  Case  # GetParam() = ..."
    # is one of its cases. Comments are GoogleTest's, not part of the name.
    string(REGEX REPLACE " *#.*" "" line "${line}")
    if(line STREQUAL "")
      continue()
    elseif(line MATCHES "^[^ ]")
      set(suite "${line}")
    else()
      string(STRIP "${line}" case)
      set(name "${suite}${case}")
      string(APPEND script
        "add_test([==[${name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${name}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
        " TIMEOUT ${TIMEOUT} RUN_SERIAL ${RUN_SERIAL} LABELS [==[${labels}]==]"
        " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
    endif()
  endforeach()
  file(WRITE "${OUTPUT}" "${script}")
  return()
endif()

set(UPDATER_GTEST_CASES_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(updater_register_gtest_cases TARGET)
  cmake_parse_arguments(G "" "WORKING_DIRECTORY;TIMEOUT;RUN_SERIAL" "LABELS" ${ARGN})
  set(cases "${CMAKE_CURRENT_BINARY_DIR}/${TARGET}_cases.cmake")
  set(include "${CMAKE_CURRENT_BINARY_DIR}/${TARGET}_include.cmake")
  string(REPLACE ";" "," labels "${G_LABELS}")
  add_custom_command(TARGET ${TARGET} POST_BUILD
    BYPRODUCTS "${cases}"
    COMMAND "${CMAKE_COMMAND}"
            -D "EXECUTABLE=$<TARGET_FILE:${TARGET}>"
            -D "WORKING_DIRECTORY=${G_WORKING_DIRECTORY}"
            -D "TIMEOUT=${G_TIMEOUT}"
            -D "RUN_SERIAL=${G_RUN_SERIAL}"
            -D "LABELS=${labels}"
            -D "OUTPUT=${cases}"
            -P "${UPDATER_GTEST_CASES_SCRIPT}"
    VERBATIM)
  # A program that this build did not make (a sanitizer pass builds only what
  # it runs) has no cases: CTest lists nothing for it.
  file(WRITE "${include}" "if(EXISTS [==[${cases}]==])\n  include([==[${cases}]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
endfunction()
