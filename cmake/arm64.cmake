# 64-bit ARM (Raspberry Pi 3, 4 and 5 on a 64-bit system).
set(ZONEPOINT_TRIPLET aarch64-linux-gnu)
set(ZONEPOINT_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
