# 64-bit ARM: Raspberry Pi 3, 4 and 5 with a 64-bit system (Debian arm64).
set(BRIMTAL_TRIPLET aarch64-linux-gnu)
set(BRIMTAL_DEBIAN_ARCH arm64)
set(BRIMTAL_QEMU qemu-aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
