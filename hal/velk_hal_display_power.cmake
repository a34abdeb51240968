# The front display power switch.
target_sources(hal PRIVATE ${CMAKE_CURRENT_LIST_DIR}/velk_hal_display_power.cpp)
