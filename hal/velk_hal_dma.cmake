# The GPDMA channel pool.
target_sources(hal PRIVATE ${CMAKE_CURRENT_LIST_DIR}/velk_hal_dma.cpp)
