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

configure_file(${CMAKE_SOURCE_DIR}/src/app/version.rc.in ${CMAKE_BINARY_DIR}/version.rc @ONLY)
add_executable(quor-worker src/app/main.cpp ${CMAKE_BINARY_DIR}/version.rc)
target_include_directories(quor-worker PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(quor-worker PRIVATE quor_logic quor_os_win32 quor_logic quor_os_win32
                      )
target_link_options(quor-worker PRIVATE ${QUOR_WORKER_LINK} $<$<CONFIG:Release>:-s>)
set_target_properties(quor-worker PROPERTIES OUTPUT_NAME quor-worker)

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
add_dependencies(quor-doctor quor_doctor_delay_libs)
target_link_libraries(quor-doctor PRIVATE quor_doctor quor_client quor_logic quor_os_win32
                      quor_client quor_logic quor_os_win32 ${QUOR_DOCTOR_DELAY_LIBS} delayimp)
target_link_options(quor-doctor PRIVATE ${QUOR_STATIC_LINK} -Wl,--tsaware $<$<CONFIG:Release>:-s>)

# The package's custom-action library (its Binary table only; never installed).
add_library(quor-setup SHARED src/setup/setup_actions.cpp src/setup/setup_actions.def)
target_compile_definitions(quor-setup PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                           _WIN32_WINNT=0x0A00)
target_include_directories(quor-setup PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(quor-setup PRIVATE msi)
target_link_options(quor-setup PRIVATE ${QUOR_STATIC_LINK} $<$<CONFIG:Release>:-s>)
set_target_properties(quor-setup PROPERTIES PREFIX "" OUTPUT_NAME quor-setup)

include(${CMAKE_SOURCE_DIR}/tests/fixtures/fixtures.cmake)

add_test(NAME pe.quor-worker
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/check_pe.py $<TARGET_FILE:quor-worker>)
add_test(NAME pe.quor-doctor
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/check_pe.py --known-dlls-only
                 $<TARGET_FILE:quor-doctor>)
add_test(NAME pe.quorclient.dll
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/check_pe.py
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
                     FIXTURES_SETUP msi_packages TIMEOUT 300)
# One CTest entry per test class, so classes (each with its own prefix) run in parallel.
foreach(test ${QUOR_E2E_TESTS})
  get_filename_component(stem ${test} NAME_WE)
  file(STRINGS ${test} class_lines REGEX "^class [A-Za-z0-9_]+\\(.*WineTestCase\\)")
  foreach(line ${class_lines})
    string(REGEX REPLACE "^class ([A-Za-z0-9_]+).*" "\\1" class ${line})
    set(required wine_prefix)
    if(stem STREQUAL "test_package")
      list(APPEND required msi_packages)
    endif()
    add_test(NAME e2e.${stem}.${class} COMMAND /usr/bin/python3 ${test} ${class})
    set_tests_properties(e2e.${stem}.${class} PROPERTIES ENVIRONMENT "${QUOR_E2E_ENV}"
                         FIXTURES_REQUIRED "${required}" TIMEOUT 600)
  endforeach()
endforeach()
