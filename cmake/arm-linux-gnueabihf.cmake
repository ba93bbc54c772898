# 32-bit ARMv7 with a hardware floating point unit: Raspberry Pi 2 and later
# with a 32-bit system (Debian armhf). It does not run on the ARMv6 of a
# Pi 1 or Zero: those take the armel build.
set(BRIMTAL_TRIPLET arm-linux-gnueabihf)
set(BRIMTAL_DEBIAN_ARCH armhf)
set(BRIMTAL_QEMU qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
