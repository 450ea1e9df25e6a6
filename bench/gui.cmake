if(TARGET aerospan_core)
  qn_benchmark(gui SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_bench.cpp LIBS aerospan_core)
  qn_benchmark(gui_filter SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_filter_bench.cpp LIBS aerospan_core)
endif()
