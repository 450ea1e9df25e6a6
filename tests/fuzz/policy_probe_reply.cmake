# The probe configuration of an access name as the datapath answers it, taken by the policy probe,
# turned into a round's tasks; and the text of command 40.
qn_fuzz_target(policy_probe_reply SOURCE ${CMAKE_CURRENT_LIST_DIR}/policy_probe_reply_fuzz.cpp LIBS cpe_agent)
