ostrel_bench(studio_pages_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/studio_pages_bench.cc ${CMAKE_CURRENT_LIST_DIR}/agent_alloc.cc
  DEPS ostrel_cloud ostrel_fakecloud CURL::libcurl)
