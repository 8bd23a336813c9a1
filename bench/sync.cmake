ostrel_bench(sync_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_bench.cc DEPS ostrel_engine ostrel_fakecloud)
