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

# Encoder, single-threaded (no LzFindMt): used by tests and test tools to make
# real block images on both targets.
add_library(lzma_sdk_enc STATIC ${LZMA_SDK_DIR}/LzmaEnc.c ${LZMA_SDK_DIR}/LzFind.c)
target_include_directories(lzma_sdk_enc SYSTEM PUBLIC ${LZMA_SDK_DIR})
target_compile_definitions(lzma_sdk_enc PUBLIC _7ZIP_ST WIN32_LEAN_AND_MEAN)
