# Benchmarks: bench/NAME_bench.cpp becomes bench_NAME (Google Benchmark, optimised build).
# They are never part of the test run's pass/fail; scripts/bench runs them.
find_package(benchmark REQUIRED)
file(GLOB QUOR_FAKE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(quor_fake_os STATIC ${QUOR_FAKE_SOURCES})
target_include_directories(quor_fake_os PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)

file(GLOB QUOR_BENCHES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
foreach(source ${QUOR_BENCHES})
  get_filename_component(stem ${source} NAME_WE)
  string(REGEX REPLACE "_bench$" "" name ${stem})
  add_executable(bench_${name} ${source})
  target_link_libraries(bench_${name} PRIVATE quor_logic quor_fake_os quor_logic quor_policy
                        quor_common quor_fake_os benchmark::benchmark)
  if(EXISTS ${CMAKE_SOURCE_DIR}/bench/${name}.cmake)
    include(${CMAKE_SOURCE_DIR}/bench/${name}.cmake)
  endif()
endforeach()
