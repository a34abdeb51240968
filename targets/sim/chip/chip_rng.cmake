# The random-number generator.
target_sources(sim_chip PRIVATE ${CMAKE_CURRENT_LIST_DIR}/chip_rng.cpp)
