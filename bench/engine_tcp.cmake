qn_benchmark(engine_tcp SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_tcp_bench.cpp LIBS engine)
