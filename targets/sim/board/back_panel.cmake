# The back display panel (SSD1320-class controller on SPI1).
target_sources(sim_board PRIVATE ${CMAKE_CURRENT_LIST_DIR}/back_panel.cpp)
