# The probe client's CPU per answered echo against a plain raw-socket loop.
qn_benchmark(probe_client SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/probe_client_bench.cpp LIBS cpe_agent)
