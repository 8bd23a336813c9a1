ostrel_bench(studio_tools_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/studio_tools_bench.cc ${CMAKE_CURRENT_LIST_DIR}/agent_alloc.cc
  DEPS ostrel_studio ostrel_fakecloud ostrel_sniff CURL::libcurl nlohmann_json::nlohmann_json)
target_compile_definitions(studio_tools_bench PRIVATE NODE="/usr/bin/node")
