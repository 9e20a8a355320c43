# 32-bit x86 with Debian's g++-i686-linux-gnu; its programs run natively on an x86-64 kernel.
set(cross_triple i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
