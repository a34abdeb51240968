# The serial audio interface and its amplifier.
target_sources(hal PRIVATE ${CMAKE_CURRENT_LIST_DIR}/velk_hal_sai.cpp ${CMAKE_CURRENT_LIST_DIR}/ns4168.cpp)
