# TARN_FUZZ=ON instruments every target for libFuzzer, with AddressSanitizer and
# UndefinedBehaviorSanitizer; the fuzz targets then link libFuzzer's own main (fuzz/).
if(TARN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TARN_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
    # NOTE: libstdc++ 12 offers std::expected only when __cpp_concepts is at least 202002, and
    # clang 16 reports 201907 although it compiles what <expected> needs; the macro is raised
    # for this build alone.
    add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
  endif()
  set(TARN_BUILD_TESTS OFF)
  set(TARN_BUILD_BENCH OFF)
endif()
