# The USB high-speed core and its supply.
target_sources(sim_chip PRIVATE ${CMAKE_CURRENT_LIST_DIR}/chip_usb.cpp)
