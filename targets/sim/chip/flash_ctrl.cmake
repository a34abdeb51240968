# The flash controller is part of the simulated chip.
target_sources(sim_chip PRIVATE ${CMAKE_CURRENT_LIST_DIR}/flash_ctrl.cpp)
