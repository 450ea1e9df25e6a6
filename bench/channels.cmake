# The loopback channels: dispatch and IMC round trips beside a minimal blocking echo.
qn_benchmark(channels SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/channels_bench.cpp LIBS tessel)
