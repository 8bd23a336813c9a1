ostrel_bench(web_fetch_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_fetch_bench.cc DEPS ostrel_publichttp)
