# The engine-parameter push against IMC echoes to qn_dp_stub, and a key-group add against
# OpenSSL's SM4 and SM3 over the same keys.
if(TARGET qn_dp_stub)
  qn_benchmark(engine_key SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_key_bench.cpp LIBS cpe_agent)
  target_compile_definitions(bench_engine_key PRIVATE QN_DP_STUB_PATH="$<TARGET_FILE:qn_dp_stub>")
  add_dependencies(bench_engine_key qn_dp_stub)
endif()
