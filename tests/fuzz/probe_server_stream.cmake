# The emulations' stream data sockets: the server's messages framed out of reads cut anywhere.
qn_fuzz_target(probe_server_stream SOURCE ${CMAKE_CURRENT_LIST_DIR}/probe_server_stream_fuzz.cpp LIBS cpe_agent)
