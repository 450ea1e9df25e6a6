# A small driver, not a Google Benchmark program: it needs root and network namespaces, and
# reports without failing when it cannot have them.
qn_benchmark(datapath SOURCES ${CMAKE_CURRENT_LIST_DIR}/datapath_bench.cpp LIBS service PkgConfig::NFQ)
