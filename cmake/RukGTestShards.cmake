# Run by ctest before it runs any test (a TEST_INCLUDE_FILES script of the folder): registers one
# GoogleTest program as shards, every shard one process that runs its share of the cases (GoogleTest's
# own sharding, which deals the cases out in turn). A test program under the sanitizers takes a good
# part of a second to start, more than most of its cases run; a few shards per program keep the
# programs running in parallel at a fraction of the starts.
#
# A shard is sized by what its cases take: as many cases as, at CASE_MS each, fill a quarter of the
# shard's TIMEOUT, and at most a hundred. A shard then takes about a quarter of its timeout on idle
# cores, and stays within half of it when the machine is twice as slow.
#
# Expects: PROGRAM, PREFIX (of the test names), LIST_FILE (the program's count of cases, listed again
# whenever the program is newer), EMULATOR (list, may be empty), ENVIRONMENT (list), TIMEOUT (seconds,
# of each shard), CASE_MS (what one case takes, in milliseconds), WORKING_DIRECTORY.
#
# Only the count of cases is kept between runs: the registrations are made afresh from the settings
# above each time ctest starts, so that a changed timeout, environment or emulator takes effect at once.

set(max_cases_per_shard 100)

if(NOT EXISTS "${PROGRAM}")
  add_test("${PREFIX}.NOT_BUILT" "${PROGRAM}")
  return()
endif()

set(cases -1)
set(listed_program "")
if(EXISTS "${LIST_FILE}" AND NOT "${PROGRAM}" IS_NEWER_THAN "${LIST_FILE}")
  include("${LIST_FILE}")
endif()
if(cases LESS 0 OR NOT listed_program STREQUAL PROGRAM)
  # listing runs no test: the emulator (a namespace with its daemons) is not needed for it
  execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${WORKING_DIRECTORY}"
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors
    RESULT_VARIABLE listing_result
    TIMEOUT 60)
  if(NOT listing_result EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${listing_result}):\n${listing}\n${listing_errors}")
  endif()

  # the cases stand indented below their suite's line
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(cases 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^  [^ ]")
      math(EXPR cases "${cases} + 1")
    endif()
  endforeach()
  file(WRITE "${LIST_FILE}" "set(listed_program [==[${PROGRAM}]==])\nset(cases ${cases})\n")
endif()

math(EXPR cases_per_shard "${TIMEOUT} * 1000 / 4 / ${CASE_MS}")
if(cases_per_shard GREATER max_cases_per_shard)
  set(cases_per_shard ${max_cases_per_shard})
elseif(cases_per_shard LESS 1)
  set(cases_per_shard 1)
endif()
math(EXPR shards "(${cases} + ${cases_per_shard} - 1) / ${cases_per_shard}")
if(shards LESS 1)
  set(shards 1)
endif()
# A fresh build has no record of test times, and ctest starts the tests of highest COST first.
math(EXPR cost "(${cases} + ${shards} - 1) / ${shards} * ${CASE_MS} / 1000")

# --gtest_brief: a failed case stands in the output with its name, passing ones are left out. A case
# that hangs or ends the program names itself (tests/support/gtest_running_case.cpp, which reads
# RUK_TEST_TIMEOUT).
set(command ${EMULATOR} "${PROGRAM}" --gtest_brief=1)
math(EXPR last "${shards} - 1")
foreach(index RANGE ${last})
  math(EXPR number "${index} + 1")
  set(name "${PREFIX}.${number}of${shards}")
  add_test("${name}" ${command})
  set_tests_properties("${name}" PROPERTIES
    TIMEOUT ${TIMEOUT}
    COST ${cost}
    WORKING_DIRECTORY "${WORKING_DIRECTORY}"
    ENVIRONMENT "${ENVIRONMENT};RUK_TEST_TIMEOUT=${TIMEOUT};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
endforeach()
