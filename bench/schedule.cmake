ostrel_bench(schedule_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/schedule_bench.cc DEPS ostrel_schedule)
