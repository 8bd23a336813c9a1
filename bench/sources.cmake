ostrel_bench(sources_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sources_bench.cc
             DEPS ostrel_engine ostrel_fakecloud GTest::gtest)
