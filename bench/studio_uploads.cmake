# The Studio service's upload stream against the stand-in cloud's busboy gateway.
ostrel_bench(studio_uploads_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/studio_uploads_bench.cc
             DEPS ostrel_engine nlohmann_json::nlohmann_json)
target_include_directories(studio_uploads_bench PRIVATE ${PROJECT_SOURCE_DIR}/test/peers/cloud)
target_compile_definitions(studio_uploads_bench PRIVATE NODE_EXECUTABLE="/usr/bin/node"
                           CURL="/usr/bin/curl")
add_dependencies(studio_uploads_bench ostrel_proto_descriptors)
