# 32-bit little-endian MIPS (mipsel: routers and small boards), whose ABI numbers socket
# options and errors its own way, with Debian's g++-mipsel-linux-gnu, run under qemu-mipsel.
set(cross_triple mipsel-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(cross_qemu qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
