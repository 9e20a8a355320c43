# 64-bit ARM with Debian's g++-aarch64-linux-gnu; its programs run under qemu-user (Debian's
# qemu-user) with the cross sysroot.
set(cross_triple aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/${cross_triple})
