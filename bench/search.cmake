ostrel_bench(search_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/search_bench.cc
             DEPS ostrel_index SQLite::SQLite3)
# The exact inner-product index is the baseline of the vector scan, where the machine has it.
find_package(OpenMP QUIET)
find_package(faiss CONFIG QUIET)
if(faiss_FOUND AND OpenMP_CXX_FOUND)
  target_link_libraries(search_bench PRIVATE faiss)
  target_compile_definitions(search_bench PRIVATE OSTREL_BENCH_FAISS=1)
endif()
