# Rule pushes through the client (dump and store step included) beside bare IMC sets of the
# same record, and a 1,000-connection read beside its bare page requests, against an in-process
# IMC server (the connections from the connection layer's stand-in).
qn_benchmark(librtc_rule SOURCES ${CMAKE_CURRENT_LIST_DIR}/librtc_rule_bench.cpp LIBS librtc qnconn tessel)
