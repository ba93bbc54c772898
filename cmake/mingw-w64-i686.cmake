# 32-bit Windows. Built and checked only: the 64-bit wine installed here
# runs no 32-bit Windows programs (that takes wine32 and the i386
# architecture's libraries).
set(BRIMTAL_MINGW_CPU i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
