# The policy item's conversion into the rule record beside unpacking the same item.
qn_benchmark(policy-rule SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/policy_rule_bench.cpp LIBS cpe_agent)
