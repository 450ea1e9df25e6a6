# The controller message codec: building, packing and unpacking a large configuration push.
qn_benchmark(cpe-agent SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cpe_agent_codec_bench.cpp LIBS cpe_agent)
