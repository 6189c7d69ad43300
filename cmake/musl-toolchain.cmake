# Shared part of the musl toolchain files. The including file sets
# VESK_MUSL_TARGET (the GNU triplet) and CMAKE_SYSTEM_PROCESSOR.
#
# The toolchain is looked for in VESK_XTC_DIR (cache variable or environment),
# by default build/xtc/ of this source tree, where tools/cross-build.sh unpacks
# or builds it: VESK_XTC_DIR/<triplet>/bin/<triplet>-g++.
set(CMAKE_SYSTEM_NAME Linux)

if(NOT VESK_XTC_DIR)
  if(DEFINED ENV{VESK_XTC_DIR})
    set(VESK_XTC_DIR "$ENV{VESK_XTC_DIR}")
  else()
    get_filename_component(VESK_XTC_DIR "${CMAKE_CURRENT_LIST_DIR}/../build/xtc" ABSOLUTE)
  endif()
endif()
set(VESK_XTC_ROOT "${VESK_XTC_DIR}/${VESK_MUSL_TARGET}")
set(VESK_XTC_SYSROOT "${VESK_XTC_ROOT}/sysroot")
if(NOT EXISTS "${VESK_XTC_ROOT}/bin/${VESK_MUSL_TARGET}-g++")
  message(FATAL_ERROR "no ${VESK_MUSL_TARGET} toolchain in ${VESK_XTC_DIR}; "
          "run tools/cross-build.sh ${VESK_MUSL_TARGET}")
endif()
# try_compile projects read this file again: hand the location on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_XTC_DIR)

set(CMAKE_C_COMPILER "${VESK_XTC_ROOT}/bin/${VESK_MUSL_TARGET}-gcc")
set(CMAKE_CXX_COMPILER "${VESK_XTC_ROOT}/bin/${VESK_MUSL_TARGET}-g++")
set(CMAKE_AR "${VESK_XTC_ROOT}/bin/${VESK_MUSL_TARGET}-ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${VESK_XTC_ROOT}/bin/${VESK_MUSL_TARGET}-ranlib" CACHE FILEPATH "")
set(CMAKE_STRIP "${VESK_XTC_ROOT}/bin/${VESK_MUSL_TARGET}-strip" CACHE FILEPATH "")

# Libraries and packages come from the sysroot (packages built for the target,
# such as GoogleTest, are named by their <Package>_DIR); programs run at build
# time come from the host.
list(APPEND CMAKE_FIND_ROOT_PATH "${VESK_XTC_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The toolchain ships libstdc++ and libgcc as shared objects too, but the
# devices carry only musl: every program links the C++ runtime statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")
