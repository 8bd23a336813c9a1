# ostrel_package(NAME DEPS ... [TEST_DEPS ...] [TEST_LAUNCHER ...]): one folder of src/ as one
# static library `ostrel_NAME`. Every *.cc of the folder but the *_test.cc files goes into the
# library; the *_test.cc files make one test program `NAME_test`, registered with ctest (run
# through TEST_LAUNCHER when given).
function(ostrel_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS;TEST_LAUNCHER" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(tests ${srcs})
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  if(srcs)
    add_library(ostrel_${name} STATIC ${srcs})
    target_include_directories(ostrel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(ostrel_${name} PUBLIC ${P_DEPS})
  else()
    add_library(ostrel_${name} INTERFACE)
    target_include_directories(ostrel_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(ostrel_${name} INTERFACE ${P_DEPS})
  endif()
  if(tests)
    ostrel_test(${name}_test SOURCES ${tests} DEPS ostrel_${name} ${P_TEST_DEPS}
                LAUNCHER ${P_TEST_LAUNCHER})
  endif()
endfunction()

# ostrel_test(NAME SOURCES ... DEPS ... [LAUNCHER ...]): one GoogleTest program, one ctest entry,
# run through the LAUNCHER command when given.
function(ostrel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LAUNCHER" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    OSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" OSTREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${T_LAUNCHER} $<TARGET_FILE:${name}>)
  # The program's scratch folder (::testing::TempDir()) is its own: the suites of other
  # checkouts on this machine run at the same time and use the same file names. It stays short,
  # for the Unix sockets made in it.
  string(MD5 tree "${PROJECT_BINARY_DIR}")
  string(SUBSTRING "${tree}" 0 10 tree)
  set(scratch "/tmp/ostrel-${tree}/${name}")
  file(MAKE_DIRECTORY "${scratch}")
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 ENVIRONMENT "TEST_TMPDIR=${scratch}")
endfunction()

# ostrel_bench(NAME SOURCES ... DEPS ...): one Google Benchmark program in bench/.
function(ostrel_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE
    OSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" OSTREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()
