# Pins and their external-line interrupts.
target_sources(hal PRIVATE ${CMAKE_CURRENT_LIST_DIR}/velk_hal_gpio.cpp ${CMAKE_CURRENT_LIST_DIR}/velk_hal_gpio_exti.cpp)
