# A controller route table from arbitrary bytes: its conversion into a peer-subnet work item and
# the reassembly of its fragment.
qn_fuzz_target(peer_subnet_rt SOURCE ${CMAKE_CURRENT_LIST_DIR}/peer_subnet_rt_fuzz.cpp LIBS cpe_agent)
