# SPI buses and device handles.
target_sources(hal PRIVATE ${CMAKE_CURRENT_LIST_DIR}/velk_hal_spi.cpp)
