qn_benchmark(packet SOURCES ${CMAKE_CURRENT_LIST_DIR}/packet_bench.cpp LIBS tessel)
