ostrel_bench(ingest_pages_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingest_pages_bench.cc DEPS ostrel_ingest)
ostrel_bench(ingest_decode_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingest_decode_bench.cc DEPS ostrel_ingest ICU::uc ICU::data)
ostrel_bench(ingest_seal_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingest_seal_bench.cc DEPS ostrel_ingest ZLIB::ZLIB OpenSSL::Crypto)
