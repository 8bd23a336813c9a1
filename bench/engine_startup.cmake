# Needs a Secret Service for the saved sign-in: run it through src/keychain/with_keyring.sh.
ostrel_bench(engine_startup_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_startup_bench.cc
             DEPS ostrel_engine)
add_dependencies(engine_startup_bench ostrel-engine)
