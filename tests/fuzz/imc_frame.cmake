qn_fuzz_target(imc_frame SOURCE ${CMAKE_CURRENT_LIST_DIR}/imc_frame.cpp LIBS tessel)
