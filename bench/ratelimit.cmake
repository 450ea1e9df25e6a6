# The rate limiter's per-packet check for a known flow with two limits, beside one atomic
# subtract on a plain bucket, in the same run.
qn_benchmark(ratelimit SOURCES ${CMAKE_CURRENT_LIST_DIR}/ratelimit_bench.cpp LIBS qnconn)

# TCP through a 20 Mbit/s limit beside nft's drop policer of the same rate on B's veth,
# interleaved (a driver, not a Google Benchmark; needs root, iperf3 and nft):
# `cmake --build <dir> --target bench_ratelimit_iperf` prints goodput, retransmissions and ratios.
if(TARGET quiltnet)
  add_custom_target(bench_ratelimit_iperf
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ratelimit_iperf.py --quiltnet $<TARGET_FILE:quiltnet>
    DEPENDS quiltnet USES_TERMINAL)
endif()
