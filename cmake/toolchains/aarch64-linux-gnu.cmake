# 64-bit ARM (arm64) with Debian's g++-aarch64-linux-gnu, run under qemu-aarch64.
set(cross_triple aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(cross_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
