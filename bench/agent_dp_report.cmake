# The agent's flow report: a 512-record datapath notice to a queued Type 609 frame, beside packing
# the same report alone.
qn_benchmark(agent_dp_report SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/agent_dp_report_bench.cpp LIBS cpe_agent)
