# The UCPD1 controller (USB Type-C and Power Delivery).
target_sources(sim_chip PRIVATE ${CMAKE_CURRENT_LIST_DIR}/chip_ucpd.cpp)
