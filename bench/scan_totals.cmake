ostrel_bench(scan_totals_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/scan_totals_bench.cc
             DEPS ostrel_agent)
