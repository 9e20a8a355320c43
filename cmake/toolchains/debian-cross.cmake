# What every Debian cross build here shares: the toolchain named by its triple, libraries and
# headers from its sysroot only, and where the including file names one, the qemu-user
# emulator (Debian's qemu-user) that runs its programs with that sysroot. The including file
# sets cross_triple, CMAKE_SYSTEM_PROCESSOR and, for a foreign processor, cross_qemu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(cross_qemu)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${cross_qemu} -L /usr/${cross_triple})
endif()
