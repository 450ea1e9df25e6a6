# Rule pushes through the client (dump and store step included) beside bare IMC sets of the
# same record, against an in-process IMC server.
qn_benchmark(librtc_rule SOURCES ${CMAKE_CURRENT_LIST_DIR}/librtc_rule_bench.cpp LIBS librtc tessel)
