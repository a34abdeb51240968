# The random-number generator.
target_sources(hal PRIVATE ${CMAKE_CURRENT_LIST_DIR}/velk_hal_random.cpp)
