# Test registration shared by every folder: all *_test.cpp files of a folder
# form one GoogleTest program whose cases ctest lists by name.
if(RUK_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Sanitizer reports must fail the run, leaks included.
set(RUK_TEST_ENV
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

# ruk_add_folder_tests(<name> LIBS <libs...>)
function(ruk_add_folder_tests name)
  if(NOT RUK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name} ${test_sources} ${ARG_SOURCES})
  target_compile_definitions(${name} PRIVATE RUK_TEST_SUPPORT_DIR="${CMAKE_SOURCE_DIR}/tests/support" RUK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ruk_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "${RUK_TEST_ENV}" TIMEOUT 300)
endfunction()

# ruk_library_sources(<var>): the folder's sources, tests and fuzz targets left out
function(ruk_library_sources var)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "_(test|fuzz|main)\\.(cpp|c)$")
  set(${var} ${sources} PARENT_SCOPE)
endfunction()
