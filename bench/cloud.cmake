ostrel_bench(cloud_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloud_bench.cc
             DEPS ostrel_cloud ostrel_fakecloud)
target_compile_definitions(cloud_bench PRIVATE NODE="/usr/bin/node" CURL="/usr/bin/curl")
