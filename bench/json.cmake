ostrel_bench(json_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_bench.cc DEPS ostrel_json nlohmann_json::nlohmann_json)
