# The queue-drop reader of `tc -s qdisc show` output, on arbitrary bytes.
qn_fuzz_target(qdisc_drops SOURCE ${CMAKE_CURRENT_LIST_DIR}/qdisc_drops_fuzz.cpp LIBS cpe_agent)
