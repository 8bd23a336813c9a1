ostrel_bench(web_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_bench.cc DEPS ostrel_web PkgConfig::RE2)
