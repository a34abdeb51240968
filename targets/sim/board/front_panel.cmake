# The front display panel (LED driver chain, scan, power switch).
target_sources(sim_board PRIVATE ${CMAKE_CURRENT_LIST_DIR}/front_panel.cpp)
