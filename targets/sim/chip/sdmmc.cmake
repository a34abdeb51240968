# The SDMMC1 host controller, in front of the board's SD card model.
target_sources(sim_chip PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sdmmc.cpp)
target_link_libraries(sim_chip PUBLIC sim_sd_card)
