# 64-bit ARM (arm64): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm64.cmake
set(VESKO_CROSS_TRIPLET aarch64-linux-gnu)
set(VESKO_CROSS_PROCESSOR aarch64)
set(VESKO_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
