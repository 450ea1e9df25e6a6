# The controller message codec: building, packing and unpacking a large configuration push.
qn_benchmark(cpe-agent SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cpe_agent_codec_bench.cpp
                              ${CMAKE_SOURCE_DIR}/tests/cpe-agent/sample_messages.cpp
             LIBS cpe_agent)


# The configuration task dispatcher against calling the same handlers directly.
qn_benchmark(cpe-agent-configure SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cpe_agent_configure_bench.cpp LIBS cpe_agent)
