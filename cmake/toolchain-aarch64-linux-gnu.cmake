# Cross build for the board (Debian 12, arm64) with Debian's cross compiler and the :arm64
# multiarch development packages (scripts/lib/packages.sh, ensure_arm64_packages):
#
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
#
# Tests run under qemu-aarch64 user mode. The multiarch libc6:arm64 brings its own loader at
# /lib/ld-linux-aarch64.so.1, so qemu needs no -L (pointing it at /usr/aarch64-linux-gnu would
# mix the cross toolchain's loader with libc6:arm64, and threaded programs then spin).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "")
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries and CMake package files of the target come from the :arm64 packages under /usr
# (their files are in the multiarch directories); programs run at build time are the host's.
set(CMAKE_FIND_ROOT_PATH /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "")

find_program(GATEWAY_QEMU_AARCH64 qemu-aarch64)
if(GATEWAY_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${GATEWAY_QEMU_AARCH64})
endif()
set(GATEWAY_DEB_ARCHITECTURE arm64)
