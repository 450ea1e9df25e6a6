# The statistics report: one cycle over 2,000 links and connections beside packing the same
# report alone.
qn_benchmark(stats_report SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stats_report_bench.cpp LIBS cpe_agent)
