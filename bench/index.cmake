ostrel_bench(index_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/index_bench.cc
             DEPS ostrel_index SQLite::SQLite3 ZLIB::ZLIB)
