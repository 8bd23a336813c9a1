ostrel_bench(engine_socket_reads_bench
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_socket_reads_bench.cc
             DEPS ostrel_engine ostrel_fakecloud GTest::gtest)
add_dependencies(engine_socket_reads_bench ostrel-engine)
