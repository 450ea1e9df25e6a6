qn_benchmark(engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp LIBS engine)
