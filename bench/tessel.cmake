qn_benchmark(tessel SOURCES ${CMAKE_CURRENT_LIST_DIR}/tessel_bench.cpp LIBS tessel)
