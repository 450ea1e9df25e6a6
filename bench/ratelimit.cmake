# The rate limiter's per-packet check for a known flow with two limits, beside one atomic
# subtract on a plain bucket, in the same run.
qn_benchmark(ratelimit SOURCES ${CMAKE_CURRENT_LIST_DIR}/ratelimit_bench.cpp LIBS qnconn)
