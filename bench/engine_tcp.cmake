qn_benchmark(engine_tcp SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_tcp_bench.cpp LIBS engine)

# Split TCP over a 50 ms path beside unaccelerated and plain kernel TCP (a driver, not a Google
# Benchmark; needs root and iperf3): `cmake --build <dir> --target bench_split_tcp_iperf`.
if(TARGET quiltnet AND TARGET wan_shim)
  add_custom_target(bench_split_tcp_iperf
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/split_tcp_iperf.py --quiltnet $<TARGET_FILE:quiltnet>
            --shim $<TARGET_FILE:wan_shim>
    DEPENDS quiltnet wan_shim USES_TERMINAL)
endif()

# The same under 0, 0.1 and 1 % random loss at 30 ms round trip:
# `cmake --build <dir> --target bench_split_tcp_loss_iperf`.
if(TARGET quiltnet AND TARGET wan_shim)
  add_custom_target(bench_split_tcp_loss_iperf
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/split_tcp_loss_iperf.py --quiltnet $<TARGET_FILE:quiltnet>
            --shim $<TARGET_FILE:wan_shim>
    DEPENDS quiltnet wan_shim USES_TERMINAL)
endif()

# One accelerated connection over a clean 50 ms path that loses one early segment, beside none
# lost and a late one: `cmake --build <dir> --target bench_split_tcp_early_loss`.
if(TARGET quiltnet AND TARGET wan_shim)
  add_custom_target(bench_split_tcp_early_loss
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/split_tcp_early_loss.py --quiltnet $<TARGET_FILE:quiltnet>
            --shim $<TARGET_FILE:wan_shim>
    DEPENDS quiltnet wan_shim USES_TERMINAL)
endif()
