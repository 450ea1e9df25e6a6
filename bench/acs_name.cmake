# Access-name look-ups and DNS reply analysis on the packet path, each beside a baseline in the
# same run.
qn_benchmark(acs_name SOURCES ${CMAKE_CURRENT_LIST_DIR}/acs_name_bench.cpp LIBS qnconn)
