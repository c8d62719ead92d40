# 64-bit PCs, for building on another kind of machine.
set(ZONEPOINT_TRIPLET x86_64-linux-gnu)
set(ZONEPOINT_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
