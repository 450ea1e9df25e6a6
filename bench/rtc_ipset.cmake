# The agent's set additions against the datapath's set engine (in this process, over the
# loopback dispatch channel) beside a bare dispatch round trip of the same size.
qn_benchmark(rtc_ipset SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtc_ipset_bench.cpp LIBS librtc ipset tessel)
