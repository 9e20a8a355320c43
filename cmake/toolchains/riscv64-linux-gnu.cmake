# 64-bit RISC-V (riscv64, a release architecture from Debian 13 on) with Debian 12's
# g++-riscv64-linux-gnu, run under qemu-riscv64.
set(cross_triple riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(cross_qemu qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
