# Loading the IP filter through IMC 23 beside a plain "ipset restore" of the same lines; a
# driver that needs root and makes its own network namespace.
qn_benchmark(netio_ipfilter SOURCES ${CMAKE_CURRENT_LIST_DIR}/netio_ipfilter_bench.cpp LIBS qnconn)
