ostrel_bench(connector_toolset_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/connector_toolset_bench.cc
             DEPS ostrel_connector)
