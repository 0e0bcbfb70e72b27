# Toolchain for the 32-bit x86 build on a 64-bit Debian machine:
# gcc/g++ with -m32 (g++-multilib) and the :i386 libraries from
# /usr/lib/i386-linux-gnu. Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# find_library/find_path look in <prefix>/lib/i386-linux-gnu and
# <prefix>/include/i386-linux-gnu, never in the x86_64 folders.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/include/x86_64-linux-gnu
                      /lib/x86_64-linux-gnu)

# pkg-config (used by FindCURL) reads only the i386 .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The programs run on this machine as they are (the kernel runs i386 code).
set(CMAKE_CROSSCOMPILING_EMULATOR "")
