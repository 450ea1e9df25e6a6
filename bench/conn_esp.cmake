# ESP of the pre-shared-key suites on 1408-byte tunnel segments through the engine hooks (encap,
# completion, decap, completion), beside the same cipher and HMAC work done directly with
# OpenSSL EVP, in the same run; the driver also prints openssl speed for each cipher and MAC.
qn_benchmark(conn_esp SOURCES ${CMAKE_CURRENT_LIST_DIR}/conn_esp_bench.cpp LIBS qnconn)
