qn_benchmark(flow SOURCES ${CMAKE_CURRENT_LIST_DIR}/flow_bench.cpp LIBS qnconn tessel)
