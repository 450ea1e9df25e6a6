# The H.323 gateway's aligned-PER decoders (RAS, H.245, Q.931, user information) over
# arbitrary bytes.
qn_fuzz_target(nat_h323_decode SOURCE ${CMAKE_CURRENT_LIST_DIR}/nat_h323_decode_fuzz.cpp LIBS qnconn)
