# The device: 32-bit ARMv7-A Linux, hard-float, glibc, with Debian's armhf cross toolchain.
# Test programs built here run under user-mode emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The toolchain's own C runtime, and the station's libraries (libudev, SQLite, ...) from Debian's
# armhf packages, installed beside the PC's through multiarch (/usr/lib/arm-linux-gnueabihf,
# headers in /usr/include).
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)

# Programs run with Debian's armhf runtime (libc6, libstdc++6: multiarch packages), as on an ARM
# Debian box. Not with "-L /usr/arm-linux-gnueabihf": under it qemu-arm takes an open of "/"
# itself for the prefix folder, and libudev, which resolves every sysfs path from "/", then
# finds no device.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm)
