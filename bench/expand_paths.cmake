# The walk alone: its source and the system-file test, without the engine around them.
ostrel_bench(expand_paths_bench
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/expand_paths_bench.cc
                     ${PROJECT_SOURCE_DIR}/src/engine/studio/expand_paths.cc
                     ${PROJECT_SOURCE_DIR}/src/index/system_file.cc
             DEPS ostrel_base)
