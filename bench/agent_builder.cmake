ostrel_bench(agent_builder_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_builder_bench.cc
             DEPS ostrel_agent)
