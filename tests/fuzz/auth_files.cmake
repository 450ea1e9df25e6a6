# auth.conf, product.conf and the authentication server's answer, from arbitrary bytes.
qn_fuzz_target(auth_files SOURCE ${CMAKE_CURRENT_LIST_DIR}/auth_files_fuzz.cpp
               LIBS cpe_agent $<$<TARGET_EXISTS:service>:service>)
