ostrel_bench(validate_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/validate_bench.cc
             DEPS ostrel_validate ostrel_validate_cases)
