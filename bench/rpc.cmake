ostrel_bench(rpc_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_bench.cc
             DEPS ostrel_rpc ostrel_proto ostrel_connecttest_proto)
target_compile_definitions(rpc_bench PRIVATE NODE="/usr/bin/node"
                           PROTOC="$<TARGET_FILE:protobuf::protoc>")
