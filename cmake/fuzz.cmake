# libFuzzer targets: tests/fuzz/NAME_fuzz.cpp becomes fuzz_NAME; its seeds live in
# tests/fuzz/corpus/NAME/. CTest runs each briefly (QUOR_FUZZ_SECONDS) on a copy of the seeds.
set(QUOR_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under CTest")
set(QUOR_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=all)
foreach(lib quor_common quor_protocol quor_policy quor_logic quor_client)
  get_target_property(kind ${lib} TYPE)
  if(NOT kind STREQUAL "INTERFACE_LIBRARY")
    target_compile_options(${lib} PRIVATE ${QUOR_FUZZ_FLAGS})
  endif()
endforeach()

file(GLOB QUOR_FAKE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(quor_fake_os STATIC ${QUOR_FAKE_SOURCES})
target_include_directories(quor_fake_os PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
# The fake is checked by the sanitizers but not traced for coverage: its maps and string
# compares would cost most of each run and steer the fuzzer toward the fake's own branches.
target_compile_options(quor_fake_os PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                       -fno-sanitize-recover=all)

file(GLOB QUOR_FUZZERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
foreach(source ${QUOR_FUZZERS})
  get_filename_component(stem ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${stem})
  add_executable(fuzz_${name} ${source})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=all)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${name} PRIVATE quor_client quor_logic quor_fake_os quor_logic quor_policy
                        quor_common quor_fake_os)
  set(corpus ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
  add_test(NAME fuzz.${name}
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-fuzzer $<TARGET_FILE:fuzz_${name}> ${corpus}
                   ${QUOR_FUZZ_SECONDS})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 600)
endforeach()
