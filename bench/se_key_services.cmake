qn_benchmark(se_key_services SOURCES ${CMAKE_CURRENT_LIST_DIR}/se_key_services_bench.cpp LIBS securityengine)
