# The SD/MMC host driver, part of the hardware layer (it uses the toolbox's precise timers).
target_sources(hal PRIVATE ${CMAKE_CURRENT_LIST_DIR}/velk_hal_sdmmc.cpp)
