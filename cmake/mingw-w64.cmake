# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix-thread compilers, whose
# C++ library has std::thread and std::mutex). TARN_MINGW_PREFIX is the folder that
# scripts/steps/mingw-deps.sh filled with the cross-built libraries; TARN_WINE_RUN, when given, is
# the command that runs a cross-built program (the tests) under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Passed on to the compiler checks that try_compile makes in their own projects.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARN_MINGW_PREFIX TARN_WINE_RUN)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${TARN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the cross-built libraries, never the build machine's.
if(TARN_MINGW_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${TARN_MINGW_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Everything static, the compiler's own runtime libraries included: the program is one file.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

if(TARN_WINE_RUN)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARN_WINE_RUN})
endif()
