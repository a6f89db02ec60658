# Windows build: the worker exe, its fixtures, and the end-to-end tests that run them under Wine.
enable_language(RC)
set(QUOR_STATIC_LINK -static -static-libgcc -static-libstdc++)
# Terminal-server aware, as Windows' own linker makes every executable: an unaware process on a
# Remote Desktop host may be shown a per-user Windows folder.
set(QUOR_WORKER_LINK ${QUOR_STATIC_LINK} -Wl,--tsaware)

quor_glob_library(quor_os_win32 src/os)
target_link_libraries(quor_os_win32 PUBLIC quor_common advapi32 netapi32 shell32 ole32 userenv bcrypt)
target_compile_definitions(quor_os_win32 PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                           _WIN32_WINNT=0x0A00)

# The Event Log's message table: windmc writes a resource script, the table it names and a header
# of the ids into the build folder. The worker and its fixture variants link the script (its
# own, beside the version resource); ids_match.cpp holds the ids to src/protocol's at build time.
find_program(QUOR_WINDMC NAMES ${QUOR_MINGW_PREFIX}-windmc REQUIRED)
set(QUOR_MESSAGE_TABLE_MC ${CMAKE_SOURCE_DIR}/src/app/message_table/quor-worker-events.mc)
set(QUOR_MESSAGE_TABLE_DIR ${CMAKE_BINARY_DIR}/message_table)
set(QUOR_MESSAGE_TABLE_RC ${QUOR_MESSAGE_TABLE_DIR}/quor-worker-events.rc)
add_custom_command(
  OUTPUT ${QUOR_MESSAGE_TABLE_RC} ${QUOR_MESSAGE_TABLE_DIR}/quor-worker-events.h
         ${QUOR_MESSAGE_TABLE_DIR}/MSG00409.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUOR_MESSAGE_TABLE_DIR}
  COMMAND ${QUOR_WINDMC} -h ${QUOR_MESSAGE_TABLE_DIR} -r ${QUOR_MESSAGE_TABLE_DIR}
          ${QUOR_MESSAGE_TABLE_MC}
  DEPENDS ${QUOR_MESSAGE_TABLE_MC}
  COMMENT "Compiling the Event Log message table")

configure_file(${CMAKE_SOURCE_DIR}/src/app/version.rc.in ${CMAKE_BINARY_DIR}/version.rc @ONLY)
# The product's icon: drawn by a script, so that the tree holds no binary file; in the worker's
# resources (Explorer, Task Manager) and in the package's Icon table (Apps).
set(QUOR_ICON ${CMAKE_BINARY_DIR}/quor.ico)
add_custom_command(OUTPUT ${QUOR_ICON}
                   COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/cmake/make_icon.py ${QUOR_ICON}
                   DEPENDS ${CMAKE_SOURCE_DIR}/cmake/make_icon.py VERBATIM)
add_custom_target(quor_icon DEPENDS ${QUOR_ICON})
set_source_files_properties(${CMAKE_BINARY_DIR}/version.rc PROPERTIES OBJECT_DEPENDS ${QUOR_ICON})

include(${CMAKE_SOURCE_DIR}/cmake/client.cmake)

# The support tool shipped beside the worker.
configure_file(${CMAKE_SOURCE_DIR}/src/doctor/version.rc.in ${CMAKE_BINARY_DIR}/doctor-version.rc
               @ONLY)
add_executable(quor-doctor src/doctor/main.cpp ${CMAKE_BINARY_DIR}/doctor-version.rc)
# A support engineer may run a copied doctor elevated from any folder (Downloads), and Windows
# looks for a DLL that is not a KnownDLL in the exe's own folder first. So the doctor imports
# only KnownDLLs at start; netapi32.dll and bcrypt.dll are delay-loaded (first call), after main
# has restricted the search to System32. GNU ld has no delay-load switch: dlltool makes the
# delay-import libraries from .def files of exactly the functions used, and they come before
# -lnetapi32/-lbcrypt on the link line. The image check (pe.quor-doctor) holds the import list.
set(QUOR_DOCTOR_DELAYLOAD netapi32 bcrypt)
set(QUOR_DOCTOR_DELAY_LIBS)
find_program(QUOR_DLLTOOL NAMES ${QUOR_MINGW_PREFIX}-dlltool REQUIRED)
foreach(dll ${QUOR_DOCTOR_DELAYLOAD})
  set(def ${CMAKE_SOURCE_DIR}/src/doctor/delayload/${dll}.def)
  set(lib ${CMAKE_BINARY_DIR}/delayload/lib${dll}_delay.a)
  add_custom_command(OUTPUT ${lib}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/delayload
                     COMMAND ${QUOR_DLLTOOL} --def ${def} --dllname ${dll}.dll
                             --output-delaylib ${lib}
                     DEPENDS ${def} VERBATIM)
  list(APPEND QUOR_DOCTOR_DELAY_LIBS ${lib})
endforeach()
add_custom_target(quor_doctor_delay_libs DEPENDS ${QUOR_DOCTOR_DELAY_LIBS})

# The worker as well: the folder check runs a copy of it from a temporary folder before anything
# is installed, as the system under a deployment tool. Its DLL search is restricted to System32
# first thing in DispatchMode (pe.quor-worker holds the import list).
add_executable(quor-worker src/app/main.cpp ${CMAKE_BINARY_DIR}/version.rc ${QUOR_MESSAGE_TABLE_RC}
                           src/app/message_table/ids_match.cpp)
target_include_directories(quor-worker PRIVATE ${CMAKE_SOURCE_DIR}/src ${QUOR_MESSAGE_TABLE_DIR})
add_dependencies(quor-worker quor_doctor_delay_libs quor_icon)
target_link_libraries(quor-worker PRIVATE quor_logic quor_os_win32 quor_logic quor_os_win32
                      ${QUOR_DOCTOR_DELAY_LIBS} delayimp)
target_link_options(quor-worker PRIVATE ${QUOR_WORKER_LINK} $<$<CONFIG:Release>:-s>)
set_target_properties(quor-worker PROPERTIES OUTPUT_NAME quor-worker)
add_dependencies(quor-doctor quor_doctor_delay_libs)
target_link_libraries(quor-doctor PRIVATE quor_doctor quor_client quor_logic quor_os_win32
                      quor_client quor_logic quor_os_win32 ${QUOR_DOCTOR_DELAY_LIBS} delayimp)
target_link_options(quor-doctor PRIVATE ${QUOR_STATIC_LINK} -Wl,--tsaware $<$<CONFIG:Release>:-s>)

# The package's custom-action library (its Binary table only; never installed).
# It creates the installation folder in msiexec's own process with the worker's own logic; the
# DLLs that logic loads on demand are delay-loaded as the doctor's are (msiexec is in System32,
# which its loads search first).
add_library(quor-setup SHARED src/setup/setup_actions.cpp src/setup/setup_actions.def)
target_compile_definitions(quor-setup PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                           _WIN32_WINNT=0x0A00)
target_include_directories(quor-setup PRIVATE ${CMAKE_SOURCE_DIR}/src)
add_dependencies(quor-setup quor_doctor_delay_libs)
target_link_libraries(quor-setup PRIVATE quor_setup_logic quor_logic quor_os_win32 quor_logic
                      quor_os_win32 quor_common quor_os_win32 msi
                      ${QUOR_DOCTOR_DELAY_LIBS} delayimp)
target_link_options(quor-setup PRIVATE ${QUOR_STATIC_LINK} $<$<CONFIG:Release>:-s>)
set_target_properties(quor-setup PROPERTIES PREFIX "" OUTPUT_NAME quor-setup)
# Stamped with the product's version like every image the package carries.
configure_file(${CMAKE_SOURCE_DIR}/src/setup/version.rc.in ${CMAKE_BINARY_DIR}/setup-version.rc
               @ONLY)
target_sources(quor-setup PRIVATE ${CMAKE_BINARY_DIR}/setup-version.rc)

include(${CMAKE_SOURCE_DIR}/tests/fixtures/fixtures.cmake)

add_test(NAME pe.quor-worker
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/check_pe.py --known-dlls-only
                 --message-table $<TARGET_FILE:quor-worker>)
# msi.dll besides the KnownDLLs: msiexec, its only host, has loaded it already.
add_test(NAME pe.quor-setup
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/check_pe.py --known-dlls-only
                 --library --also msi.dll $<TARGET_FILE:quor-setup>)
add_test(NAME pe.quor-doctor
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/check_pe.py --known-dlls-only
                 $<TARGET_FILE:quor-doctor>)
add_test(NAME pe.quorclient.dll
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/check_pe.py --known-dlls-only
                 --dll ${CMAKE_SOURCE_DIR}/include/quorclient.h
                 ${CMAKE_SOURCE_DIR}/src/client/quorclient.def $<TARGET_FILE:quorclient_dll>)

# The second compiler's build (QUOR_E2E off) is checked by building it and by the image check
# above; the end-to-end tests run once, on the GCC build.
option(QUOR_E2E "Run the end-to-end tests under Wine" ON)
if(NOT QUOR_E2E)
  return()
endif()

# End-to-end tests: one CTest entry per Python test file; each uses its own copy of a template
# prefix made once per build tree, so they run in parallel.
file(GLOB QUOR_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/test_*.py)
set(QUOR_E2E_ENV
  "QUOR_BUILD_DIR=${CMAKE_BINARY_DIR}"
  "QUOR_WORKER_EXE=$<TARGET_FILE:quor-worker>"
  "QUOR_DOCTOR_EXE=$<TARGET_FILE:quor-doctor>"
  "QUOR_CLIENT_DLL=$<TARGET_FILE:quorclient_dll>"
  "QUOR_FIXTURE_DIR=${CMAKE_BINARY_DIR}/fixtures"
  "QUOR_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
add_test(NAME e2e.prefix COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/harness.py template)
set_tests_properties(e2e.prefix PROPERTIES ENVIRONMENT "${QUOR_E2E_ENV}" FIXTURES_SETUP wine_prefix
                     TIMEOUT 300)
# The packages the msiexec tests install: this tree's files, signed with a test certificate.
add_test(NAME e2e.package
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/package_fixture.py)
set_tests_properties(e2e.package PROPERTIES ENVIRONMENT "${QUOR_E2E_ENV}"
                     FIXTURES_SETUP msi_packages TIMEOUT 900)
# One CTest entry per test class, so classes (each with its own prefix) run in parallel.
foreach(test ${QUOR_E2E_TESTS})
  get_filename_component(stem ${test} NAME_WE)
  file(STRINGS ${test} class_lines REGEX "^class [A-Za-z0-9_]+\\(.*WineTestCase\\)")
  foreach(line ${class_lines})
    string(REGEX REPLACE "^class ([A-Za-z0-9_]+).*" "\\1" class ${line})
    set(required wine_prefix)
    if(stem MATCHES "^test_package")
      list(APPEND required msi_packages)
    endif()
    add_test(NAME e2e.${stem}.${class} COMMAND /usr/bin/python3 ${test} ${class})
    set_tests_properties(e2e.${stem}.${class} PROPERTIES ENVIRONMENT "${QUOR_E2E_ENV}"
                         FIXTURES_REQUIRED "${required}" TIMEOUT 600)
  endforeach()
endforeach()

# The Node package carries the project's version.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/bindings/node/package.json)
file(READ ${CMAKE_SOURCE_DIR}/bindings/node/package.json QUOR_NODE_PACKAGE_JSON)
string(JSON QUOR_NODE_PACKAGE_VERSION GET "${QUOR_NODE_PACKAGE_JSON}" version)
if(NOT QUOR_NODE_PACKAGE_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "bindings/node/package.json has version ${QUOR_NODE_PACKAGE_VERSION}, "
                      "the project ${PROJECT_VERSION}")
endif()

# The Node package's type declarations, compiled against a typed usage file by the tsc that
# scripts/setup puts into build/node (native Node; nothing runs).
find_program(QUOR_NODE NAMES node nodejs)
if(QUOR_NODE)
  add_test(NAME node.types
           COMMAND ${QUOR_NODE} ${CMAKE_SOURCE_DIR}/build/node/tools/node_modules/typescript/bin/tsc
                   -p ${CMAKE_SOURCE_DIR}/bindings/node/types/tsconfig.json)
endif()
