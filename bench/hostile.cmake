# The hostile-load client (bench/hostile/run.sh runs it against the engine; not a ctest test).
add_executable(hostile_load ${CMAKE_CURRENT_LIST_DIR}/hostile/hostile_load.cc)
target_link_libraries(hostile_load PRIVATE ZLIB::ZLIB Threads::Threads)
