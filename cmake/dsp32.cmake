# The DSP process image: ILP32 on x86, SSE maths only and no contraction,
# so float16/bfloat16/float results are bit-exact and the same on every machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)

# valgrind's 32-bit guest decodes SSE up to SSSE3 only: the thread-checking
# build (ZP_VALGRIND_ISA) selects that instruction set. Scalar float maths is SSE2
# in both, so results are the same.
if(ZP_VALGRIND_ISA)
  set(_dsp32_isa "-mssse3")
else()
  set(_dsp32_isa "-msse4.2")
endif()
set(_dsp32_flags "-m32 ${_dsp32_isa} -mfpmath=sse -ffp-contract=off")
set(CMAKE_C_FLAGS_INIT "${_dsp32_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_dsp32_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

set(CMAKE_FIND_ROOT_PATH /usr/lib/i386-linux-gnu /usr)
set(CMAKE_PREFIX_PATH /usr/lib/i386-linux-gnu/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(FIND_LIBRARY_USE_LIB32_PATHS ON)
