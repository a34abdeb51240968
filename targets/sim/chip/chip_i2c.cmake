# The I2C1 controller.
target_sources(sim_chip PRIVATE ${CMAKE_CURRENT_LIST_DIR}/chip_i2c.cpp)
