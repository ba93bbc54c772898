# IBM Z (Debian s390x): built and tested as the big-endian check.
set(BRIMTAL_TRIPLET s390x-linux-gnu)
set(BRIMTAL_DEBIAN_ARCH s390x)
set(BRIMTAL_QEMU qemu-s390x)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
