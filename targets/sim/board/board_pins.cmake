# Pin wiring between the chip's GPIO and the device models.
target_sources(sim_board PRIVATE ${CMAKE_CURRENT_LIST_DIR}/board_pins.cpp)
