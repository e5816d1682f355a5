# TARN_SANITIZE=address builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# TARN_SANITIZE=thread with ThreadSanitizer. Both apply to every target, tests included.
set(TARN_SANITIZE "" CACHE STRING "Sanitizer set: empty, address or thread")
if(TARN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TARN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TARN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TARN_SANITIZE must be empty, address or thread")
endif()
