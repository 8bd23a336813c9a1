ostrel_bench(chat_turn_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat_turn_bench.cc
             DEPS ostrel_engine ostrel_fakecloud GTest::gtest)
add_dependencies(chat_turn_bench ostrel-engine)
