# 32-bit ARM without hardware floating point (armel: ARMv5 NAS boxes and plug computers),
# whose double arithmetic runs in software, with Debian's g++-arm-linux-gnueabi, run under
# qemu-arm.
set(cross_triple arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(cross_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# ARMv5 has no 64-bit atomic instructions; the sanitizers' runtime takes them from libatomic.
set(cross_sanitizer_libraries -latomic)
