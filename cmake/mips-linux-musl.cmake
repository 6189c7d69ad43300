# 32-bit MIPS, big-endian, mips32r2, o32, soft-float, musl.
# Test programs run under qemu-mips-static with the toolchain's sysroot.
set(VESK_MUSL_TARGET mips-linux-musl)
set(CMAKE_SYSTEM_PROCESSOR mips)
include("${CMAKE_CURRENT_LIST_DIR}/musl-toolchain.cmake")
set(CMAKE_C_FLAGS_INIT "-march=mips32r2 -msoft-float")
set(CMAKE_CXX_FLAGS_INIT "-march=mips32r2 -msoft-float")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips-static -L "${VESK_XTC_SYSROOT}")
