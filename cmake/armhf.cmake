# 32-bit ARM with hardware floating point (Raspberry Pi OS 32-bit and Debian armhf).
set(ZONEPOINT_TRIPLET arm-linux-gnueabihf)
set(ZONEPOINT_PROCESSOR armv7l)
# GCC notes that the ABI of some argument passing changed in GCC 7.1; everything here is built
# with one compiler, so the note says nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
