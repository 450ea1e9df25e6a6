if(TARGET aerospan_core)
  qn_benchmark(gui SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_bench.cpp LIBS aerospan_core)
  qn_benchmark(gui_filter SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_filter_bench.cpp LIBS aerospan_core)
endif()

# Cold start to the mapped login window beside a minimal window of the same title (a driver,
# not a Google Benchmark): `cmake --build <dir> --target bench_gui_coldstart` prints the medians.
if(TARGET AeroSpan)
  find_package(Qt5 5.15 REQUIRED COMPONENTS Widgets)
  add_executable(bench_gui_minimal_window ${CMAKE_CURRENT_LIST_DIR}/gui_minimal_window.cpp)
  target_link_libraries(bench_gui_minimal_window PRIVATE Qt5::Widgets)
  set_property(GLOBAL APPEND PROPERTY QN_BENCHMARKS bench_gui_minimal_window)
  add_custom_target(bench_gui_coldstart
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/gui_coldstart.py --aerospan $<TARGET_FILE:AeroSpan>
            --minimal $<TARGET_FILE:bench_gui_minimal_window>
    DEPENDS AeroSpan bench_gui_minimal_window USES_TERMINAL)
endif()
