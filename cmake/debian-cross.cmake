# Cross build with Debian's cross toolchain and multiarch -dev packages, shared by the
# per-architecture toolchain files, which set VESKO_CROSS_TRIPLET, VESKO_CROSS_PROCESSOR
# and VESKO_CROSS_QEMU first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VESKO_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${VESKO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VESKO_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VESKO_CROSS_TRIPLET})

# pkg-config's cross wrapper reads only the target's .pc files.
set(PKG_CONFIG_EXECUTABLE ${VESKO_CROSS_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config for the target")

# libnet's -dev package cannot be installed for two architectures at once: the host's
# headers serve (they are the same for every architecture), and the target's runtime
# library is linked by its file name.
set(LIBNET_LIBRARY /usr/lib/${VESKO_CROSS_TRIPLET}/libnet.so.1 CACHE FILEPATH "libnet of the target")

# Test programs run under qemu-user. "-L /" finds the target's C library where multiarch
# puts it; the default prefix (the cross toolchain's own libc) hangs in pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR ${VESKO_CROSS_QEMU} -L /)
