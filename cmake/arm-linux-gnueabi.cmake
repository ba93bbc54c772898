# 32-bit ARM from ARMv5TE on (Debian armel): the Raspberry Pi 1 and Zero,
# whose ARMv6 (ARM1176) the armhf build does not run on. Tested on an
# emulated ARM1176.
set(BRIMTAL_TRIPLET arm-linux-gnueabi)
set(BRIMTAL_DEBIAN_ARCH armel)
set(BRIMTAL_QEMU qemu-arm -cpu arm1176)
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
