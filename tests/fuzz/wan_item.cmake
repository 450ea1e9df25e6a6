# The controller's WAN item decoded from arbitrary bytes and turned into the datapath's WAN record;
# the same bytes read as MAC text.
qn_fuzz_target(wan_item SOURCE ${CMAKE_CURRENT_LIST_DIR}/wan_item_fuzz.cpp LIBS cpe_agent)
