# 32-bit MIPS, little-endian, mips32r2, o32, soft-float, musl.
# Test programs run under qemu-mipsel-static with the toolchain's sysroot.
set(VESK_MUSL_TARGET mipsel-linux-musl)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
include("${CMAKE_CURRENT_LIST_DIR}/musl-toolchain.cmake")
set(CMAKE_C_FLAGS_INIT "-march=mips32r2 -msoft-float")
set(CMAKE_CXX_FLAGS_INIT "-march=mips32r2 -msoft-float")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel-static -L "${VESK_XTC_SYSROOT}")
