# The agent's datapath report entries (flow statistics, audits, URL flows, rate limits) on
# arbitrary notices, through the notification receiver and the monitor callback.
qn_fuzz_target(agent_dp_report SOURCE ${CMAKE_CURRENT_LIST_DIR}/agent_dp_report_fuzz.cpp LIBS cpe_agent)
