# 64-bit little-endian POWER (ppc64el: servers) with Debian's g++-powerpc64le-linux-gnu, run
# under qemu-ppc64le.
set(cross_triple powerpc64le-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(cross_qemu qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
