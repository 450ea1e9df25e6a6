# The policy-probe key test with 512 entries of one policy (one bucket) beside a plain loop over
# the same ICMP ranges in an array.
qn_benchmark(policy_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/policy_probe_bench.cpp LIBS qnconn)
