# A small driver, not a Google Benchmark program: it needs root, iperf3 and network namespaces,
# and holds the two sites with the real daemon through bench/tunnel_sites.py.
qn_benchmark(tunnel SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_bench.cpp)
target_compile_definitions(bench_tunnel PRIVATE QN_BENCH_SOURCE_DIR="${CMAKE_CURRENT_LIST_DIR}")

# quiltnet's road beside wireguard-go and OpenVPN over the same veth path (a driver; needs root,
# iperf3 and scripts/install-bench-deps.sh): `cmake --build <dir> --target bench_road_compare`.
if(TARGET quiltnet AND TARGET wan_shim AND TARGET qn_agent_driver)
  add_custom_target(bench_road_compare
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/road_compare.py --quiltnet $<TARGET_FILE:quiltnet>
            --driver $<TARGET_FILE:qn_agent_driver> --shim $<TARGET_FILE:wan_shim>
    DEPENDS quiltnet wan_shim qn_agent_driver USES_TERMINAL)
endif()

# Accelerated TCP through a fresh engine tunnel over a clean 50 ms path that loses one early
# datagram, beside none lost and a late one (a driver; needs root and iperf3):
# `cmake --build <dir> --target bench_tunnel_early_loss`.
if(TARGET quiltnet AND TARGET wan_shim AND TARGET qn_agent_driver)
  add_custom_target(bench_tunnel_early_loss
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tunnel_early_loss.py --quiltnet $<TARGET_FILE:quiltnet>
            --driver $<TARGET_FILE:qn_agent_driver> --shim $<TARGET_FILE:wan_shim>
    DEPENDS quiltnet wan_shim qn_agent_driver USES_TERMINAL)
endif()
