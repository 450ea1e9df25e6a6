# The controller's policy, DNS-policy, SNAT and DNAT items converted into the rule record.
qn_fuzz_target(policy_rule SOURCE ${CMAKE_CURRENT_LIST_DIR}/policy_rule_fuzz.cpp LIBS cpe_agent)
