# Native build: the logic against the fake OS, unit tests, and the platform-free quorctl commands.
find_package(GTest REQUIRED)
include(GoogleTest)

file(GLOB QUOR_FAKE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(quor_fake_os STATIC ${QUOR_FAKE_SOURCES})
target_include_directories(quor_fake_os PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)


file(GLOB QUOR_UNIT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp)
add_executable(quor_unit_tests ${QUOR_UNIT_SOURCES})
# The fake OS must resolve the seam for the logic library, so it follows it on the link line.
target_link_libraries(quor_unit_tests PRIVATE quor_setup_logic quor_doctor quor_client quor_logic
                      quor_fake_os quor_client quor_logic quor_fake_os
                      GTest::gtest GTest::gmock GTest::gtest_main)
target_compile_definitions(quor_unit_tests PRIVATE QUOR_PROJECT_VERSION="${PROJECT_VERSION}")
gtest_discover_tests(quor_unit_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

quor_add_quorctl()
target_link_libraries(quorctl PRIVATE quor_fake_os)

file(GLOB QUOR_NATIVE_CLI_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/cli/test_*.py)
foreach(test ${QUOR_NATIVE_CLI_TESTS})
  get_filename_component(stem ${test} NAME_WE)
  add_test(NAME cli.${stem} COMMAND /usr/bin/python3 ${test})
  set_tests_properties(cli.${stem} PROPERTIES ENVIRONMENT "QUORCTL=$<TARGET_FILE:quorctl>")
endforeach()

# Includes point down (the client and the doctor reach the worker's side only through
# src/protocol/): fails on any arrow back up.
add_test(NAME layering.includes_point_down
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/layering/check_includes.py)

# quorclient.h's layout under the compiler flags a program may build with: the same table
# compiled three ways (default, -fshort-enums, -fpack-struct=1), compared row by row.
set(QUOR_LAYOUT_DIR ${CMAKE_SOURCE_DIR}/tests/layout)
add_executable(quorclient_layout ${QUOR_LAYOUT_DIR}/layout_main.c)
foreach(variant "default;" "short_enums;-fshort-enums" "packed;-fpack-struct=1")
  list(GET variant 0 name)
  list(GET variant 1 flag)
  add_library(quorclient_layout_${name} OBJECT ${QUOR_LAYOUT_DIR}/layout_probe.c)
  target_include_directories(quorclient_layout_${name} PRIVATE ${CMAKE_SOURCE_DIR}/include
                             ${QUOR_LAYOUT_DIR})
  target_compile_definitions(quorclient_layout_${name} PRIVATE PROBE=layout_${name})
  target_compile_options(quorclient_layout_${name} PRIVATE ${flag})
  set_target_properties(quorclient_layout_${name} PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
  target_sources(quorclient_layout PRIVATE $<TARGET_OBJECTS:quorclient_layout_${name}>)
endforeach()
target_include_directories(quorclient_layout PRIVATE ${QUOR_LAYOUT_DIR})
add_test(NAME layout.quorclient_h COMMAND quorclient_layout)
