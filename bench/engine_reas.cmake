qn_benchmark(engine_reas SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_reas_bench.cpp LIBS engine)
