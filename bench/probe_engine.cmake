# The probe task engine's CPU per answered ping against a plain raw-socket loop.
qn_benchmark(probe_engine SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/probe_engine_bench.cpp LIBS cpe_agent)
