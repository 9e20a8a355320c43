# 64-bit little-endian MIPS (mips64el), with the MIPS numbering of socket options and errors,
# with Debian's g++-mips64el-linux-gnuabi64, run under qemu-mips64el.
set(cross_triple mips64el-linux-gnuabi64)
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(cross_qemu qemu-mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
