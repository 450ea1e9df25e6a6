# The controller's diagnosis request converted into the diagnosis records.
qn_fuzz_target(diagnose_conf SOURCE ${CMAKE_CURRENT_LIST_DIR}/diagnose_conf_fuzz.cpp LIBS cpe_agent)
