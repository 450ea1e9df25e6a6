# A user packet through a connection's tunnel road in one process (suite 0 and suite 1, out and
# in), beside the same bytes sent on the link without the tunnel, in the same run.
qn_benchmark(tunnel_road SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_road_bench.cpp
              ${CMAKE_SOURCE_DIR}/tests/qnconn/engine_double.cpp LIBS qnconn)
