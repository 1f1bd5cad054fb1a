# Run by ctest before it runs any test (a TEST_INCLUDE_FILES script of the folder): lists the suites
# of one GoogleTest program and registers one test per suite, which runs all of the suite's cases in one
# process. A test program under the sanitizers takes a good part of a second to start, far longer
# than most of its cases run; one process per suite keeps the suites running in parallel while a
# failure still names its case (the suite's output, printed on failure, lists the failed cases).
#
# Expects: PROGRAM, PREFIX (of the test names), LIST_FILE (the generated registrations, remade
# whenever the program is newer), EMULATOR (list, may be empty), ENVIRONMENT (list), TIMEOUT,
# WORKING_DIRECTORY.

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

  # A suite's line stands at the start ("Suite." or "Instance/Suite.", perhaps followed by a
  # comment); its cases follow, indented.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites)
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(cases_${suite} 0)
    elseif(suite AND line MATCHES "^  [^ ]")
      math(EXPR cases_${suite} "${cases_${suite}} + 1")
    endif()
  endforeach()

  set(script "")
  foreach(suite IN LISTS suites)
    set(name "${PREFIX}.${suite}")
    set(command "")
    foreach(part IN LISTS EMULATOR)
      string(APPEND command " [==[${part}]==]")
    endforeach()
    # a failed case stands in the output with its name; passing ones are left out
    string(APPEND command " [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==] --gtest_brief=1")
    # A fresh build has no record of test times: ctest starts the tests of highest COST first. A
    # case takes about a quarter of a second, most of it waiting for a server, a fake or a timer.
    math(EXPR cost "${cases_${suite}} / 4")
    string(APPEND script "add_test([==[${name}]==]${command})\n")
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${TIMEOUT} COST ${cost}")
    string(APPEND script " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==] ENVIRONMENT [==[${ENVIRONMENT}]==])\n")
  endforeach()
  file(WRITE "${LIST_FILE}" "${script}")
endif()

include("${LIST_FILE}")
