# The timers TIM5 and TIM8.
target_sources(sim_chip PRIVATE ${CMAKE_CURRENT_LIST_DIR}/chip_tim.cpp)
