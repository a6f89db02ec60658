# libquorclient.a: the client library as one archive for programs outside this tree. It holds
# the library's logic and everything of the seam, the shared helpers and the worker's own
# installation rules (src/trust) it uses, compiled
# again from their sources, so a client links this archive and system libraries only.
file(GLOB QUOR_CLIENT_BUNDLE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/client/*.cpp
     ${CMAKE_SOURCE_DIR}/src/os/*_win32.cpp ${CMAKE_SOURCE_DIR}/src/common/*.cpp
     ${CMAKE_SOURCE_DIR}/src/trust/*.cpp)
add_library(quorclient STATIC ${QUOR_CLIENT_BUNDLE_SOURCES})
target_include_directories(quorclient PRIVATE ${CMAKE_SOURCE_DIR}/src
                           PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_compile_definitions(quorclient PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                           _WIN32_WINNT=0x0A00)
# What a program that links the archive adds (also given in docs/client.md).
set(QUOR_CLIENT_SYSTEM_LIBS advapi32 shell32 ole32 bcrypt netapi32 userenv)
target_link_libraries(quorclient INTERFACE ${QUOR_CLIENT_SYSTEM_LIBS})
set_target_properties(quorclient PROPERTIES OUTPUT_NAME quorclient)

# The example, compiled as C and linked with the archive alone (and the C++ runtime the
# archive's objects need, linked statically like every program of this build).
file(GLOB QUOR_EXAMPLES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*.c)
foreach(example ${QUOR_EXAMPLES})
  get_filename_component(name ${example} NAME_WE)
  add_executable(${name} ${example})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX C_STANDARD 99
                        C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_options(${name} PRIVATE -pedantic)
  target_link_libraries(${name} PRIVATE quorclient)
  target_link_options(${name} PRIVATE ${QUOR_STATIC_LINK})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures)
endforeach()
