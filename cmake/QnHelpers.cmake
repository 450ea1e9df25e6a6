# Helpers shared by every area's CMakeLists.

# qn_area_library(<target> <dir>...): one static library from every .c/.cpp file under the
# given folders (new files are picked up at the next build).
function(qn_area_library target)
  set(sources)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  add_library(${target} STATIC ${sources})
endfunction()

# qn_unit_test(<area> [OWN_MAIN] LIBS <libs...>): tests/<area>/*.cpp become the GoogleTest
# executable test_<area>; each test case is registered with CTest (label "unit").
# OWN_MAIN: the sources bring their own main() instead of gtest_main.
function(qn_unit_test area)
  cmake_parse_arguments(ARG "OWN_MAIN" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${area} ${sources})
  target_link_libraries(test_${area} PRIVATE ${ARG_LIBS} qn_test_common GTest::gtest GTest::gmock)
  target_include_directories(test_${area} PRIVATE ${CMAKE_SOURCE_DIR})
  # GoogleTest's headers cost most of a test file's compile time: parse them once per program.
  target_precompile_headers(test_${area} PRIVATE ${QN_TEST_PCH_HEADERS})
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(test_${area} PRIVATE GTest::gtest_main)
  endif()
  set_property(GLOBAL APPEND PROPERTY QN_TEST_PROGRAMS test_${area})
  gtest_discover_tests(test_${area} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS unit TIMEOUT 300)
endfunction()

# Qt's headers, precompiled once for the GUI's library and once for its tests.
set(QN_QT_PCH_HEADERS <QtCore> <QtGui> <QtWidgets> <QtNetwork>)

# Headers that every test program precompiles (see qn_unit_test).
set(QN_TEST_PCH_HEADERS
    <gtest/gtest.h> <gmock/gmock.h> <algorithm> <atomic> <chrono> <cstdint> <cstring> <functional>
    <map> <memory> <mutex> <set> <string> <thread> <vector>)

# qn_fuzz_target(<name> SOURCE <file> LIBS <libs...>): a libFuzzer entry point.
# In a QN_FUZZ build it links libFuzzer; otherwise it links a small driver that replays the
# seed corpus tests/fuzz/corpus/<name>/ once, registered with CTest (label "fuzz").
function(qn_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE" "LIBS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCE})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
  if(QN_FUZZ)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY QN_FUZZ_TARGETS fuzz_${name})
  else()
    target_link_libraries(fuzz_${name} PRIVATE qn_fuzz_replay)
    set_property(GLOBAL APPEND PROPERTY QN_TEST_PROGRAMS fuzz_${name})
    add_test(NAME fuzz_${name}_corpus
             COMMAND fuzz_${name} ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
    set_tests_properties(fuzz_${name}_corpus PROPERTIES LABELS fuzz)
  endif()
endfunction()

# qn_e2e_test(<name> COMMAND <cmd...>): an end-to-end scenario; needs root, runs in its
# own network namespaces (label "e2e"). Scenarios name their namespaces, work folders and
# temporary files by process id and touch nothing host-wide, so they may run side by side.
function(qn_e2e_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME e2e_${name} COMMAND ${ARG_COMMAND})
  set_tests_properties(e2e_${name} PROPERTIES LABELS e2e TIMEOUT ${ARG_TIMEOUT})
endfunction()

# qn_benchmark(<name> SOURCES <files...> LIBS <libs...>): a Google Benchmark program bench_<name>.
function(qn_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY QN_BENCHMARKS bench_${name})
endfunction()
