# The general-purpose DMA controller.
target_sources(sim_chip PRIVATE ${CMAKE_CURRENT_LIST_DIR}/chip_gpdma.cpp)
