qn_benchmark(engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp LIBS engine)

# TCP through the engine beside a plain veth, interleaved (a driver, not a Google Benchmark; needs
# root and iperf3): `cmake --build <dir> --target bench_engine_iperf` prints Mbit/s and the ratio.
if(TARGET quiltnet)
  add_custom_target(bench_engine_iperf
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/engine_iperf.py --quiltnet $<TARGET_FILE:quiltnet>
    DEPENDS quiltnet USES_TERMINAL)
endif()

# Shaper 0 beside the kernel's tbf, and the default flags beside pass-through, through the real
# datapath (a driver; needs root and iperf3): `cmake --build <dir> --target bench_shaping_iperf`.
if(TARGET quiltnet)
  add_custom_target(bench_shaping_iperf
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/shaping_iperf.py --quiltnet $<TARGET_FILE:quiltnet>
    DEPENDS quiltnet USES_TERMINAL)
endif()
