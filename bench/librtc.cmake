# Access-unit writes and reads of the encrypted store beside the same statements on an unkeyed
# SQLite file.
qn_benchmark(librtc SOURCES ${CMAKE_CURRENT_LIST_DIR}/librtc_bench.cpp LIBS librtc tessel PkgConfig::SQLCIPHER)
