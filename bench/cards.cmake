ostrel_bench(cards_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/cards_bench.cc
             DEPS ostrel_index ostrel_companymap SQLite::SQLite3)
