# A small driver, not a Google Benchmark program: it needs root, iperf3 and network namespaces,
# and holds the two sites with the real daemon through bench/tunnel_sites.py.
qn_benchmark(tunnel SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_bench.cpp)
target_compile_definitions(bench_tunnel PRIVATE QN_BENCH_SOURCE_DIR="${CMAKE_CURRENT_LIST_DIR}")
