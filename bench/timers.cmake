qn_benchmark(timers SOURCES ${CMAKE_CURRENT_LIST_DIR}/timers_bench.cpp LIBS tessel)
