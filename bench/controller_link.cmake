# The controller link: frames per second through QN_SendMsg, the send queue and each transport
# to a loopback reader, beside a plain write of frames of the same size.
qn_benchmark(controller_link SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/controller_link_bench.cpp
             LIBS cpe_agent qn_test_common)
