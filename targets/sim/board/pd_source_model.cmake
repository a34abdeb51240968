# The USB-C supply behind UCPD1 (a Power Delivery source or a plain Type-C one).
target_sources(sim_board PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pd_source_model.cpp)
