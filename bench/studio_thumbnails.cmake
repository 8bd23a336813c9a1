ostrel_bench(studio_thumbnails_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/studio_thumbnails_bench.cc
             DEPS ostrel_engine ostrel_cloud)
target_compile_definitions(studio_thumbnails_bench PRIVATE CURL="/usr/bin/curl"
                           PYTHON="/usr/bin/python3")
