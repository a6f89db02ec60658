# Second cross toolchain: Windows x86-64 with clang and the mingw-w64 headers and libraries, to
# catch what only one of the two compilers accepts. Build only; the e2e tests run on the GCC build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUOR_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${QUOR_MINGW_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${QUOR_MINGW_PREFIX})
set(CMAKE_RC_COMPILER ${QUOR_MINGW_PREFIX}-windres)
set(CMAKE_SYSROOT /usr/${QUOR_MINGW_PREFIX})

# Debian's clang does not find the C++ library of the mingw-w64 GCC by itself (its folder is
# named after the thread model, "12-posix"), so it is named here: the same libstdc++ and
# winpthreads the GCC build links.
file(GLOB QUOR_MINGW_GCC_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${QUOR_MINGW_PREFIX}/*-posix)
list(SORT QUOR_MINGW_GCC_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET QUOR_MINGW_GCC_DIRS 0 QUOR_MINGW_GCC_DIR)
set(QUOR_LIBSTDCXX ${QUOR_MINGW_GCC_DIR}/include/c++)
set(CMAKE_CXX_FLAGS_INIT
    "-isystem ${QUOR_LIBSTDCXX} -isystem ${QUOR_LIBSTDCXX}/${QUOR_MINGW_PREFIX} -isystem ${QUOR_LIBSTDCXX}/backward")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${QUOR_MINGW_GCC_DIR} -pthread")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-L${QUOR_MINGW_GCC_DIR} -pthread")

set(CMAKE_FIND_ROOT_PATH /usr/${QUOR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
