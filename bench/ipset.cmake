# Set lookups: hash:net longest prefix (with and without a policy result) beside a linear scan
# of the same prefixes, hash:ip beside std::unordered_set, in one run.
qn_benchmark(ipset SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipset_bench.cpp LIBS ipset)
