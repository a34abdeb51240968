# The USB high-speed core (it uses the toolbox's precise timers).
target_sources(hal PRIVATE ${CMAKE_CURRENT_LIST_DIR}/velk_hal_usb.cpp)
