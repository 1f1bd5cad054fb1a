# Test registration shared by every folder: all *_test.cpp files of a folder
# form one GoogleTest program, which ctest runs as shards sized by what their cases take.
if(RUK_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  find_package(Threads REQUIRED)
  # linked into every test program: names the running case when the program hangs or dies
  add_library(ruk_gtest_running_case OBJECT ${CMAKE_CURRENT_LIST_DIR}/../tests/support/gtest_running_case.cpp)
  target_link_libraries(ruk_gtest_running_case PUBLIC GTest::gtest Threads::Threads)
endif()

# Sanitizer reports must fail the run, leaks included.
set(RUK_TEST_ENV
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

# ruk_add_folder_tests(<name> LIBS <libs...> [EMULATOR <command...>] [TIMEOUT <seconds>]
#                      [CASE_MS <milliseconds>] [PATTERN <glob>] [EXCLUDE <regex>])
# EMULATOR runs the test program (not its listing of tests) through a wrapper command. TIMEOUT (default
# 300) is each shard's; CASE_MS (default 250) what one case takes in the sanitizer build while ctest
# runs four tests on each of two cores (`make test` there), from which the shards are sized
# (cmake/RukGTestShards.cmake). PATTERN (default *_test.cpp) and EXCLUDE let a folder split its tests
# into programs, e.g. those that need an emulator.
function(ruk_add_folder_tests name)
  if(NOT RUK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;CASE_MS;PATTERN;EXCLUDE" "LIBS;SOURCES;EMULATOR" ${ARGN})
  if(NOT ARG_PATTERN)
    set(ARG_PATTERN "*_test.cpp")
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_PATTERN})
  if(ARG_EXCLUDE)
    list(FILTER test_sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT test_sources)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_CASE_MS)
    set(ARG_CASE_MS 250)
  endif()
  add_executable(${name} ${test_sources} ${ARG_SOURCES} $<TARGET_OBJECTS:ruk_gtest_running_case>)
  target_compile_definitions(${name} PRIVATE RUK_TEST_SUPPORT_DIR="${CMAKE_SOURCE_DIR}/tests/support" RUK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ruk_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # A test program starts once per shard. Linked position-dependent, it starts without the dynamic
  # loader first relocating a million data pointers (the sanitizers' among them): a third less start-up.
  # gold links these large programs in half the time of the default linker (both come with binutils);
  # with clang, its own lld links them faster still (gold does not know clang's sanitizer symbols).
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_link_options(${name} PRIVATE -no-pie -fuse-ld=lld)
  else()
    target_link_options(${name} PRIVATE -no-pie -fuse-ld=gold)
  endif()
  # The test sources themselves go without UBSan's null and alignment checks, which sit at every use
  # of a pointer or reference and cost a third of the compile time of a GoogleTest file, and without
  # its vptr check, which probes memory with a pipe at each polymorphic call it has not seen yet:
  # a thousand pipes at the start of a program, as every test registers itself. The code under test
  # keeps every check (its libraries are compiled apart), and a null dereference in a test still ends
  # the test through AddressSanitizer's report.
  if(RUK_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=alignment,null,vptr)
  endif()
  # a test per shard (cmake/RukGTestShards.cmake), registered when ctest starts
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_shards_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(PROGRAM [==[$<TARGET_FILE:${name}>]==])
set(PREFIX [==[${name}]==])
set(LIST_FILE [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_cases.cmake]==])
set(EMULATOR [==[${ARG_EMULATOR}]==])
set(ENVIRONMENT [==[${RUK_TEST_ENV}]==])
set(TIMEOUT ${ARG_TIMEOUT})
set(CASE_MS ${ARG_CASE_MS})
set(WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/RukGTestShards.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# ruk_library_sources(<var> [<dir>...]): the sources of the given folders (default: this folder), tests,
# fuzz targets and program mains left out
function(ruk_library_sources var)
  set(dirs ${ARGN})
  if(NOT dirs)
    set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(sources)
  foreach(dir ${dirs})
    file(GLOB dir_sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND sources ${dir_sources})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "_(test|fuzz|main)\\.(cpp|c)$")
  set(${var} ${sources} PARENT_SCOPE)
endfunction()
