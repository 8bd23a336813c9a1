# A page of the dataset file list with its thumbnails, against the stand-in cloud whose file
# gateway passes a slow file server on.
ostrel_bench(studio_files_bench
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/studio_files_bench.cc
                     ${CMAKE_CURRENT_LIST_DIR}/agent_alloc.cc
             DEPS ostrel_engine nlohmann_json::nlohmann_json)
target_include_directories(studio_files_bench PRIVATE ${PROJECT_SOURCE_DIR}/test/peers/cloud)
target_compile_definitions(studio_files_bench PRIVATE NODE_EXECUTABLE="/usr/bin/node"
                           CURL="/usr/bin/curl")
add_dependencies(studio_files_bench ostrel_proto_descriptors)
