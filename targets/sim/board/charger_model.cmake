# The battery charger on I2C1 and the cell behind it.
target_sources(sim_board PRIVATE ${CMAKE_CURRENT_LIST_DIR}/charger_model.cpp ${CMAKE_CURRENT_LIST_DIR}/battery_model.cpp)
