qn_benchmark(nat_h323 SOURCES ${CMAKE_CURRENT_LIST_DIR}/nat_h323_bench.cpp LIBS qnconn tessel)
