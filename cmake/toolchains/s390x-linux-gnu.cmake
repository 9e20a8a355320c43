# Big-endian s390x with Debian's g++-s390x-linux-gnu; its programs run under qemu-user
# (Debian's qemu-user) with the cross sysroot.
set(cross_triple s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/${cross_triple})
