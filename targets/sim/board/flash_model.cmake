# The internal flash file of the board.
target_sources(sim_board PRIVATE ${CMAKE_CURRENT_LIST_DIR}/flash_model.cpp)
