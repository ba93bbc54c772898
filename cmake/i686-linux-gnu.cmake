# 32-bit PCs (Debian i386, i686 and later).
set(BRIMTAL_TRIPLET i686-linux-gnu)
set(BRIMTAL_DEBIAN_ARCH i386)
set(BRIMTAL_QEMU qemu-i386)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
