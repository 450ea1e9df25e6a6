# The packet thread's cost of emitting a packet to the TUN device through the writer thread,
# beside writing it itself (root: runs in a network namespace of its own).
qn_benchmark(tun_writer SOURCES ${CMAKE_CURRENT_LIST_DIR}/tun_writer_bench.cpp LIBS service)
