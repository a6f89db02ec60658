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
