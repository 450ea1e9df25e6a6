# The rule engine's Policy walk beside a plain scan, and new flows beside flow hits.
qn_benchmark(rule SOURCES ${CMAKE_CURRENT_LIST_DIR}/rule_bench.cpp LIBS qnconn tessel)
