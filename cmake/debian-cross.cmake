# Cross-building with Debian's multiarch toolchain: crossbuild-essential-<arch> for the compiler,
# the -dev packages as <package>:<arch> for the libraries. The including file sets
# ZONEPOINT_TRIPLET and ZONEPOINT_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ZONEPOINT_PROCESSOR})
set(CMAKE_C_COMPILER ${ZONEPOINT_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZONEPOINT_TRIPLET}-g++)
# Libraries and headers live beside the native ones, in the multiarch folders.
set(CMAKE_LIBRARY_ARCHITECTURE ${ZONEPOINT_TRIPLET})
set(PKG_CONFIG_EXECUTABLE ${ZONEPOINT_TRIPLET}-pkg-config CACHE FILEPATH "")
# Build tools (gzip) are the machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
