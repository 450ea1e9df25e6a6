qn_benchmark(nat_alg SOURCES ${CMAKE_CURRENT_LIST_DIR}/nat_alg_bench.cpp LIBS qnconn tessel)

# A 50 MB passive FTP download through the datapath with the gateways on beside off (a driver;
# needs root, vsftpd and curl): `cmake --build <dir> --target bench_nat_alg_download`.
if(TARGET quiltnet)
  add_custom_target(bench_nat_alg_download
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/nat_alg_download.py --quiltnet $<TARGET_FILE:quiltnet>
    DEPENDS quiltnet USES_TERMINAL)
endif()
