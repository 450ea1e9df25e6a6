qn_benchmark(processor SOURCES ${CMAKE_CURRENT_LIST_DIR}/processor_bench.cpp LIBS qnconn tessel)
