# Cross-compiling for Linux with Debian's cross compilers (g++-TRIPLET),
# included by the toolchain file of each target, which sets:
#   BRIMTAL_TRIPLET      the GNU triplet, as in /usr/TRIPLET
#   BRIMTAL_DEBIAN_ARCH  the Debian architecture of the package
#   BRIMTAL_QEMU         qemu's user-mode emulator for the processor, and any
#                        options it needs
# Programs built here run under that emulator: ctest starts the test
# programs through it, and the tests start the tool through it (no binfmt
# needed). The test builds are linked statically, so that qemu needs no
# library root of the target.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${BRIMTAL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BRIMTAL_TRIPLET}-g++)
# Libraries and headers for the target are looked for under the cross
# compiler's root, then for zlib: where .ci/steps/install.sh unpacks
# Debian's zlib1g-dev of the target, and where multiarch installs it
# (/usr/lib/MULTIARCH, /usr/include), found under the root / by the
# multiarch name that CMake takes from the compiler (i386-linux-gnu for
# i686-linux-gnu).
set(CMAKE_FIND_ROOT_PATH /usr/${BRIMTAL_TRIPLET} /opt/brimtal-cross/${BRIMTAL_DEBIAN_ARCH} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

list(GET BRIMTAL_QEMU 0 qemu_name)
find_program(BRIMTAL_QEMU_PROGRAM ${qemu_name})
if(BRIMTAL_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRIMTAL_QEMU})
  list(REMOVE_AT CMAKE_CROSSCOMPILING_EMULATOR 0)
  list(PREPEND CMAKE_CROSSCOMPILING_EMULATOR ${BRIMTAL_QEMU_PROGRAM})
endif()
