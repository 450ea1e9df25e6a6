# Link keepalives (requests answered with a reply, and replies) through the tunnel receive entry,
# beside a bare header check of the same datagrams, in the same run.
qn_benchmark(conn_link SOURCES ${CMAKE_CURRENT_LIST_DIR}/conn_link_bench.cpp LIBS qnconn)
