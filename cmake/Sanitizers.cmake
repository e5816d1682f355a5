# TARN_SANITIZE=address builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# TARN_SANITIZE=thread with ThreadSanitizer. Both apply to every target, tests included.
set(TARN_SANITIZE "" CACHE STRING "Sanitizer set: empty, address or thread")
if(TARN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TARN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Given to every test, and so to the programs the tests start.
  set(TARN_TEST_ENVIRONMENT
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp")
elseif(NOT TARN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TARN_SANITIZE must be empty, address or thread")
endif()
