# A flow lookup by five-tuple through the command client over a 10,000-flow listing (exchange,
# copy and line walk) beside a plain strstr scan of the same text, in the same run.
qn_benchmark(dp_text SOURCES ${CMAKE_CURRENT_LIST_DIR}/dp_text_bench.cpp LIBS librtc tessel)
