# The serial audio interface.
target_sources(sim_chip PRIVATE ${CMAKE_CURRENT_LIST_DIR}/chip_sai.cpp)
