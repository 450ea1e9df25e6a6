# The traceroute's classification of what its raw IPv4 and ICMPv6 sockets read.
qn_fuzz_target(probe_trace_reply SOURCE ${CMAKE_CURRENT_LIST_DIR}/probe_trace_reply_fuzz.cpp LIBS cpe_agent)
