# The engine's capture on arbitrary packets, filters and markers.
qn_fuzz_target(engine_pcap SOURCE ${CMAKE_CURRENT_LIST_DIR}/engine_pcap_fuzz.cpp LIBS engine)
