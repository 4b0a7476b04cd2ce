# Cross build for the hub: 32-bit ARM, hard float (Debian armhf), GCC from g++-arm-linux-gnueabihf.
# Libraries come from the sysroot that `scripts/install-deps armhf` unpacks (default
# <repo>/.armhf-sysroot, or -DCORVANE_ARMHF_SYSROOT=<dir>). Tests run through qemu-arm-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CORVANE_ARMHF_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../../.armhf-sysroot"
    CACHE PATH "armhf sysroot unpacked by scripts/install-deps armhf")
get_filename_component(CORVANE_ARMHF_SYSROOT "${CORVANE_ARMHF_SYSROOT}" ABSOLUTE)
if(NOT EXISTS "${CORVANE_ARMHF_SYSROOT}/usr/include/stdio.h")
  message(FATAL_ERROR "no armhf sysroot at ${CORVANE_ARMHF_SYSROOT}: run scripts/install-deps armhf")
endif()

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes on every std::map use that an ARM parameter-passing ABI changed in GCC 7.1; nothing
# here links code built by a GCC that old.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
set(CMAKE_SYSROOT "${CORVANE_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${CORVANE_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# binfmt_misc may not be registered (containers), so run test binaries through qemu explicitly.
# The loader and the libraries both come from the sysroot; qemu maps absolute paths there.
find_program(CORVANE_QEMU_ARM NAMES qemu-arm-static qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CORVANE_QEMU_ARM};-L;${CORVANE_ARMHF_SYSROOT};-E;LD_LIBRARY_PATH=/lib/arm-linux-gnueabihf:/usr/lib/arm-linux-gnueabihf")
