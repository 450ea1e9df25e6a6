# Runs of packets through the TUN writer's coalescer; every frame is cut back as the kernel does.
qn_fuzz_target(tun_coalesce SOURCE ${CMAKE_CURRENT_LIST_DIR}/tun_coalesce_fuzz.cpp LIBS service)
