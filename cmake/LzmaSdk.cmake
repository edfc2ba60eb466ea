# The LZMA SDK as Debian's lzma-dev installs it: C sources under
# /usr/include/lzma, compiled here for the target being built.
set(LZMA_SDK_DIR /usr/include/lzma CACHE PATH "LZMA SDK C sources")
if(NOT EXISTS ${LZMA_SDK_DIR}/LzmaDec.c)
  message(FATAL_ERROR "LZMA SDK sources not found in ${LZMA_SDK_DIR}: "
                      "run scripts/setup (package lzma-dev)")
endif()

# Decoder: the only part the installer links.
add_library(lzma_sdk_dec STATIC ${LZMA_SDK_DIR}/LzmaDec.c)
target_include_directories(lzma_sdk_dec SYSTEM PUBLIC ${LZMA_SDK_DIR})
# Types.h pulls in <windows.h> on Windows; keep it lean.
target_compile_definitions(lzma_sdk_dec PUBLIC WIN32_LEAN_AND_MEAN)
# Its decoding loop is where an apply, a verify and the installer spend
# their time, and its speed swung by 6 % with where the linker happened to
# place it (identical instructions 0x60 bytes apart, after a change
# elsewhere in the program). Its functions and loops start on 64-byte lines,
# so that no unrelated change moves it.
if(CMAKE_C_COMPILER_ID STREQUAL "GNU")
  target_compile_options(lzma_sdk_dec PRIVATE -falign-functions=64 -falign-loops=64)
endif()

# Encoder, single-threaded (no LzFindMt): used by tests and test tools to make
# real block images on both targets.
add_library(lzma_sdk_enc STATIC ${LZMA_SDK_DIR}/LzmaEnc.c ${LZMA_SDK_DIR}/LzFind.c)
target_include_directories(lzma_sdk_enc SYSTEM PUBLIC ${LZMA_SDK_DIR})
target_compile_definitions(lzma_sdk_enc PUBLIC _7ZIP_ST WIN32_LEAN_AND_MEAN)
