qn_benchmark(securityengine SOURCES ${CMAKE_CURRENT_LIST_DIR}/securityengine_bench.cpp
             ${CMAKE_CURRENT_LIST_DIR}/sm4_table_baseline.cpp LIBS securityengine)
