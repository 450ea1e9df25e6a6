# The statistics reply of a whole rule table (IMC module 4), record by record beside sized once.
qn_benchmark(rule_stats SOURCES ${CMAKE_CURRENT_LIST_DIR}/rule_stats_bench.cpp LIBS qnconn tessel)
