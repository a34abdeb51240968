# The SD card model: its own library (the chip's SDMMC controller links it too).
morvane_host_library(sim_sd_card SOURCES ${CMAKE_CURRENT_LIST_DIR}/sd_card.cpp)
target_link_libraries(sim_board PUBLIC sim_sd_card)
