# 32-bit ARM with hardware floating point (armhf) with Debian's g++-arm-linux-gnueabihf, run
# under qemu-arm.
set(cross_triple arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(cross_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
