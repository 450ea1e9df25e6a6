qn_benchmark(nat_alg SOURCES ${CMAKE_CURRENT_LIST_DIR}/nat_alg_bench.cpp LIBS qnconn tessel)
