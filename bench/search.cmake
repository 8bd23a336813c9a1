ostrel_bench(search_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/search_bench.cc
             DEPS ostrel_index SQLite::SQLite3)
