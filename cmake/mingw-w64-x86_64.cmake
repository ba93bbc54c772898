# 64-bit Windows. Programs built here run under wine, which ctest uses as
# the emulator through wine-run.sh (a start that wine fails is tried again).
set(BRIMTAL_MINGW_CPU x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR bash ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
