# The client library for programs outside this tree, in two forms built from one set of
# objects: the library's logic and the seam, the shared helpers, the worker's own rules for
# where the installation is (src/trust's install_location and the folder syntax, not its trust
# checks, which the library never runs) and the protocol's rules (src/protocol: the firewall
# whitelist among them), compiled again from their sources, so that either form needs system
# libraries only. A DLL keeps every object it is given: the seam's netapi32 call (the trust
# check's groups) stays out, so that quorclient.dll imports KnownDLLs only, and nothing planted
# beside a host program loads with it.
file(GLOB QUOR_CLIENT_BUNDLE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/client/*.cpp
     ${CMAKE_SOURCE_DIR}/src/os/*_win32.cpp ${CMAKE_SOURCE_DIR}/src/common/*.cpp
     ${CMAKE_SOURCE_DIR}/src/protocol/*.cpp)
list(FILTER QUOR_CLIENT_BUNDLE_SOURCES EXCLUDE REGEX "/src/os/local_groups_win32\\.cpp$")
list(APPEND QUOR_CLIENT_BUNDLE_SOURCES ${CMAKE_SOURCE_DIR}/src/trust/install_location.cpp
     ${CMAKE_SOURCE_DIR}/src/trust/folder_path.cpp)
add_library(quorclient_objects OBJECT ${QUOR_CLIENT_BUNDLE_SOURCES})
target_include_directories(quorclient_objects PRIVATE ${CMAKE_SOURCE_DIR}/src
                           PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_compile_definitions(quorclient_objects PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN
                           NOMINMAX _WIN32_WINNT=0x0A00 ${QUOR_BUILD_VERSION_DEFINITIONS})
# What a program that links the archive adds (also given in docs/client.md): KnownDLLs only
# (bcrypt.dll is loaded from System32 at the call that needs it).
set(QUOR_CLIENT_SYSTEM_LIBS advapi32 shell32 ole32)

# libquorclient.a: one exe with the library inside, linked by a mingw-w64 C++ driver.
add_library(quorclient STATIC $<TARGET_OBJECTS:quorclient_objects>)
target_include_directories(quorclient PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(quorclient INTERFACE ${QUOR_CLIENT_SYSTEM_LIBS})
set_target_properties(quorclient PROPERTIES OUTPUT_NAME quorclient)

# quorclient.dll: for every toolchain and language. quorclient.def is its export contract
# (the Quor* functions, plain C names, nothing else); the C++ runtime is linked in, so that it
# depends on system DLLs only. libquorclient.dll.a is its mingw-w64 import library.
configure_file(${CMAKE_SOURCE_DIR}/src/client/version.rc.in ${CMAKE_BINARY_DIR}/client-version.rc
               @ONLY)
add_library(quorclient_dll SHARED $<TARGET_OBJECTS:quorclient_objects>
            ${CMAKE_SOURCE_DIR}/src/client/quorclient.def ${CMAKE_BINARY_DIR}/client-version.rc)
target_include_directories(quorclient_dll INTERFACE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(quorclient_dll PRIVATE ${QUOR_CLIENT_SYSTEM_LIBS})
target_link_options(quorclient_dll PRIVATE ${QUOR_STATIC_LINK} -Wl,--tsaware
                    $<$<CONFIG:Release>:-s>)
set_target_properties(quorclient_dll PROPERTIES OUTPUT_NAME quorclient PREFIX "" IMPORT_PREFIX lib
                      IMPORT_SUFFIX .dll.a RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
                      ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# quorclient.lib: the import library in the MSVC format, made from the same .def.
set(QUOR_CLIENT_MSVC_IMPLIB ${CMAKE_BINARY_DIR}/quorclient.lib)
add_custom_command(OUTPUT ${QUOR_CLIENT_MSVC_IMPLIB}
                   COMMAND llvm-dlltool -m i386:x86-64 -d ${CMAKE_SOURCE_DIR}/src/client/quorclient.def
                           -D quorclient.dll -l ${QUOR_CLIENT_MSVC_IMPLIB}
                   DEPENDS ${CMAKE_SOURCE_DIR}/src/client/quorclient.def
                   COMMENT "Making quorclient.lib (MSVC import library)")
add_custom_target(quorclient_msvc_implib ALL DEPENDS ${QUOR_CLIENT_MSVC_IMPLIB})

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
  # The same program linked with quorclient.dll through its import library: a C driver, no C++
  # runtime (scripts/bench service times the two against each other).
  add_executable(${name}_dll ${example})
  set_target_properties(${name}_dll PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                        C_EXTENSIONS OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures)
  target_compile_options(${name}_dll PRIVATE -pedantic)
  target_link_libraries(${name}_dll PRIVATE quorclient_dll)
endforeach()

# The public header as a C99 program of a client sees it, after <windows.h>, pedantic: built,
# so that either compiler's build fails on a header that leaves C.
file(WRITE ${CMAKE_BINARY_DIR}/quorclient_header_check.c
     "#include <windows.h>\n#include \"quorclient.h\"\nint quorclient_header_check;\n")
add_library(quorclient_header_check OBJECT ${CMAKE_BINARY_DIR}/quorclient_header_check.c)
target_include_directories(quorclient_header_check PRIVATE ${CMAKE_SOURCE_DIR}/include)
set_target_properties(quorclient_header_check PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                      C_EXTENSIONS OFF)
target_compile_options(quorclient_header_check PRIVATE -pedantic)
