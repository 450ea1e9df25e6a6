# Route events delivered per second by the kernel network monitor in a burst of route changes,
# beside a minimal raw rtnetlink reader of the same burst (root: runs in a namespace of its own).
qn_benchmark(kernel_net SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_net_bench.cpp LIBS librtc tessel)
