# Run by ctest before it runs any test (a TEST_INCLUDE_FILES script of the folder): lists the cases
# of one GoogleTest program and registers it as shards of about a hundred cases each, every shard one
# process that runs its cases (GoogleTest's own sharding, which deals the cases out in turn). A test
# program under the sanitizers takes a good part of a second to start, more than most of its cases
# run; a few shards per program keep the programs running in parallel at a fraction of the starts,
# and a failure still names its case (a shard's output, printed on failure, lists the failed cases).
#
# Expects: PROGRAM, PREFIX (of the test names), LIST_FILE (the generated registrations, remade
# whenever the program is newer), EMULATOR (list, may be empty), ENVIRONMENT (list), TIMEOUT,
# WORKING_DIRECTORY.

set(cases_per_shard 100)

if(NOT EXISTS "${PROGRAM}")
  add_test("${PREFIX}.NOT_BUILT" "${PROGRAM}")
  return()
endif()

if(NOT EXISTS "${LIST_FILE}" OR "${PROGRAM}" IS_NEWER_THAN "${LIST_FILE}")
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
  math(EXPR shards "(${cases} + ${cases_per_shard} - 1) / ${cases_per_shard}")
  if(shards LESS 1)
    set(shards 1)
  endif()

  set(command "")
  foreach(part IN LISTS EMULATOR)
    string(APPEND command " [==[${part}]==]")
  endforeach()
  # a failed case stands in the output with its name; passing ones are left out
  string(APPEND command " [==[${PROGRAM}]==] --gtest_brief=1")
  # A fresh build has no record of test times, and ctest starts the tests of highest COST first. A
  # case takes about a quarter of a second, most of it waiting for a server, a fake or a timer.
  math(EXPR cost "${cases} / ${shards} / 4")
  set(script "")
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    set(name "${PREFIX}.${number}of${shards}")
    string(APPEND script "add_test([==[${name}]==]${command})\n")
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${TIMEOUT} COST ${cost}")
    string(APPEND script " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]")
    string(APPEND script " ENVIRONMENT [==[${ENVIRONMENT};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}]==])\n")
  endforeach()
  file(WRITE "${LIST_FILE}" "${script}")
endif()

include("${LIST_FILE}")
