qn_benchmark(dp_report SOURCES ${CMAKE_CURRENT_LIST_DIR}/dp_report_bench.cpp LIBS qnconn tessel)
