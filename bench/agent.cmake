ostrel_bench(agent_writer_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_writer_bench.cc ${CMAKE_CURRENT_LIST_DIR}/agent_alloc.cc
  DEPS ostrel_agent)
ostrel_bench(agent_turn_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_turn_bench.cc ${CMAKE_CURRENT_LIST_DIR}/agent_alloc.cc
  DEPS ostrel_agent)
