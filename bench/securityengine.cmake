qn_benchmark(securityengine SOURCES ${CMAKE_CURRENT_LIST_DIR}/securityengine_bench.cpp LIBS securityengine)
