ostrel_bench(ingest_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingest_bench.cc
             DEPS ostrel_ingest PkgConfig::LIBZIP OpenSSL::Crypto)
