# quorlane_library(<name> SOURCES ... [DEPS ...] [QT] [OWN_UNIT ...])
#   One static library per layer; include paths are rooted at src/ so that
#   includes read "wire/json_reader.hpp", "platform/time.hpp" and so on.
#   With QUORLANE_UNITY on, a library's sources are compiled eight to a unit;
#   OWN_UNIT names the sources whose file-local names would meet another
#   source's there, or whose classes hold file-local types.
#   A layer without sources is an INTERFACE library, so that every
#   layer target exists from the start and others can link it.
function(quorlane_library name)
  cmake_parse_arguments(ARG "QT" "" "SOURCES;DEPS;OWN_UNIT" ${ARGN})
  if(NOT ARG_SOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE quorlane_flags ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  if(QUORLANE_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    if(ARG_OWN_UNIT)
      set_source_files_properties(${ARG_OWN_UNIT} TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC quorlane_flags ${ARG_DEPS})
  if(ARG_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
  endif()
endfunction()

# What every test binary is built with: its libraries, include paths and
# definitions (the test-header targets in tests/ share them, so that the
# headers they compile hold for every test of the tree).
function(quorlane_test_settings name qt)
  target_link_libraries(${name} PRIVATE quorlane_flags ${ARGN} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    QUORLANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUORLANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(qt)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
  endif()
endfunction()

# quorlane_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [QT] [TIMEOUT s])
#   A GoogleTest binary registered with CTest. Tests that link Qt are built
#   only when QUORLANE_WITH_QT is on; the others only when QUORLANE_CORE_TESTS
#   is on (the sanitizer tree builds those, the Qt tree builds the rest).
#   Every test carries the label "unit" unless LABELS says otherwise
#   ("peer": needs a real outside program or X server; "gui": the web view).
#   "threads" marks a test of code that runs on several threads: the
#   ThreadSanitizer tree builds (target quorlane_threads_tests) and runs
#   those only.
function(quorlane_test name)
  cmake_parse_arguments(ARG "QT" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT QUORLANE_TESTS OR (ARG_QT AND NOT QUORLANE_WITH_QT))
    return()
  endif()
  if(NOT ARG_QT AND NOT QUORLANE_CORE_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  quorlane_test_settings(${name} ${ARG_QT} ${ARG_DEPS})
  if(QUORLANE_TEST_HEADERS)
    if(ARG_QT)
      target_precompile_headers(${name} REUSE_FROM quorlane_qt_test_headers)
    else()
      target_precompile_headers(${name} REUSE_FROM quorlane_core_test_headers)
    endif()
  endif()
  if(QUORLANE_TSAN AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The ThreadSanitizer tree builds the tests optimised, where their tasks
    # draw the warnings that quorlane_task_sources turns off.
    set_property(SOURCE ${ARG_SOURCES} APPEND PROPERTY COMPILE_OPTIONS -Wno-mismatched-new-delete -Wno-null-dereference)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if("threads" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY QUORLANE_THREADS_TESTS ${name})
  endif()
endfunction()

# quorlane_bench(<name> SOURCES ... [DEPS ...])
function(quorlane_bench name)
  cmake_parse_arguments(ARG "QT" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_QT AND NOT QUORLANE_WITH_QT)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quorlane_flags ${ARG_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(ARG_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
  endif()
endfunction()

# quorlane_fuzzer(<name> SOURCES ... [DEPS ...] [CORPUS dir])
#   A libFuzzer target (clang); scripts/fuzz.sh runs each for a bounded time.
function(quorlane_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quorlane_flags ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()

# quorlane_task_sources(<file> ...)
#   Sources that hold coroutines of Boost.Asio (tasks). g++ 12 reports a
#   mismatched delete and null dereferences inside Asio's frame allocator
#   that cannot happen (it loses track of the allocator through inlining);
#   those two warnings are off for these files only. Call it in the folder
#   whose target compiles them.
function(quorlane_task_sources)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-mismatched-new-delete -Wno-null-dereference)
  endif()
endfunction()
