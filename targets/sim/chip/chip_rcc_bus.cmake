# Peripheral clock gating.
target_sources(sim_chip PRIVATE ${CMAKE_CURRENT_LIST_DIR}/chip_rcc_bus.cpp)
