# x86_64 with musl, to run the whole test suite on musl on the build machine.
# The host has no /lib/ld-musl-x86_64.so.1, so dynamic programs of this build
# name the toolchain's own loader as their interpreter and run directly.
set(VESK_MUSL_TARGET x86_64-linux-musl)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include("${CMAKE_CURRENT_LIST_DIR}/musl-toolchain.cmake")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT
       " -Wl,--dynamic-linker=${VESK_XTC_SYSROOT}/lib/ld-musl-x86_64.so.1")
