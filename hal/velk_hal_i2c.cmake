# The I2C bus and its handles.
target_sources(hal PRIVATE ${CMAKE_CURRENT_LIST_DIR}/velk_hal_i2c.cpp ${CMAKE_CURRENT_LIST_DIR}/velk_hal_i2c_config.cpp)
