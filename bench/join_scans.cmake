ostrel_bench(join_scans_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/join_scans_bench.cc DEPS ostrel_agent)
