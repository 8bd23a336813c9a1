ostrel_bench(document_pages_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/document_pages_bench.cc
             DEPS ostrel_document)
