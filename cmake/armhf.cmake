# 32-bit ARM with hardware floating point (Raspberry Pi OS 32-bit and Debian armhf).
set(ZONEPOINT_TRIPLET arm-linux-gnueabihf)
set(ZONEPOINT_PROCESSOR armv7l)
set(ZONEPOINT_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
