# The co-processor and its boot loader.
target_sources(sim_board PRIVATE ${CMAKE_CURRENT_LIST_DIR}/coproc_model.cpp ${CMAKE_CURRENT_LIST_DIR}/coproc_kermit_rx.cpp)
