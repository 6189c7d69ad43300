# Instrumented builds, selected at configure time:
#   -DVESK_SANITIZE=address   AddressSanitizer + UndefinedBehaviorSanitizer
#   -DVESK_SANITIZE=thread    ThreadSanitizer
#   -DVESK_FUZZ=ON            libFuzzer targets (clang), ASan + UBSan everywhere
# Every finding stops the program (no recovery), so a test or a fuzz run fails.
set(VESK_SANITIZE "" CACHE STRING "Sanitizer build: address (ASan+UBSan) or thread (TSan)")
set_property(CACHE VESK_SANITIZE PROPERTY STRINGS "" address thread)
option(VESK_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(VESK_FUZZ AND VESK_SANITIZE)
  message(FATAL_ERROR "VESK_FUZZ brings its own sanitizers; leave VESK_SANITIZE empty")
endif()

if(VESK_SANITIZE STREQUAL "address")
  # The vptr check needs the typeinfo of polymorphic classes, which product
  # code built without RTTI does not have: a test deriving from one of them
  # would not link.
  set(VESK_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr
      -fno-sanitize-recover=all)
elseif(VESK_SANITIZE STREQUAL "thread")
  set(VESK_SANITIZER_FLAGS -fsanitize=thread)
elseif(VESK_SANITIZE)
  message(FATAL_ERROR "VESK_SANITIZE must be address or thread, not '${VESK_SANITIZE}'")
elseif(VESK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VESK_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  # Coverage instrumentation for every library; the fuzz targets add the
  # libFuzzer driver itself (-fsanitize=fuzzer) at link time.
  set(VESK_SANITIZER_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr
      -fno-sanitize-recover=all)
endif()

if(VESK_SANITIZER_FLAGS)
  # -Wno-error: the native build is the one gated on warnings; the
  # instrumented builds use clang, whose warnings differ from GCC's, and are
  # there for the findings at run time.
  add_compile_options(${VESK_SANITIZER_FLAGS} -fno-omit-frame-pointer -g -Wno-error)
  add_link_options(${VESK_SANITIZER_FLAGS})
  # The sanitizer runtimes intercept libc and libstdc++ calls: a statically
  # linked, symbol-hidden C++ runtime would bypass the interceptors, and a
  # static program cannot load them at all.
  set(VESK_PRODUCT_LINK_FLAGS -Wl,--as-needed)
  set(VESK_STATIC_DAEMON OFF CACHE BOOL "" FORCE)
endif()
