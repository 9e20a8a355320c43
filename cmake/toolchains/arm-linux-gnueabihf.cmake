# 32-bit ARM (hard float) with Debian's g++-arm-linux-gnueabihf; its programs run under
# qemu-user (Debian's qemu-user) with the cross sysroot.
set(cross_triple arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${cross_triple})
