# 32-bit ARM (armhf): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
set(VESKO_CROSS_TRIPLET arm-linux-gnueabihf)
set(VESKO_CROSS_PROCESSOR arm)
set(VESKO_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
