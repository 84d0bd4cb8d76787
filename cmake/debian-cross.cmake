# Cross builds with Debian's cross compilers (package g++-<triplet>): the
# toolchain files toolchain-<triplet>.cmake beside this one set
# VEX_CROSS_TRIPLET and include it. GoogleTest, to build the tests, comes
# from the target's own package (dpkg --add-architecture, then
# libgtest-dev:<architecture>); the tests run wherever the kernel runs the
# target's programs, natively or through qemu-user registered with binfmt.
if(NOT VEX_CROSS_TRIPLET)
  message(FATAL_ERROR "include ${CMAKE_CURRENT_LIST_FILE} from a toolchain file that sets VEX_CROSS_TRIPLET")
endif()
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${VEX_CROSS_TRIPLET}")
set(CMAKE_CXX_COMPILER ${VEX_CROSS_TRIPLET}-g++)
