# Cross toolchain: mingw-w64 for x86_64 Windows, posix thread model.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
find_program(QPATCH_MINGW_GCC NAMES ${_triple}-gcc-posix)
find_program(QPATCH_MINGW_GXX NAMES ${_triple}-g++-posix)
find_program(QPATCH_MINGW_WINDRES NAMES ${_triple}-windres)
foreach(_tool QPATCH_MINGW_GCC QPATCH_MINGW_GXX QPATCH_MINGW_WINDRES)
  if(NOT ${_tool})
    message(FATAL_ERROR "${_tool} not found: run scripts/setup "
                        "(package g++-mingw-w64-x86-64-posix)")
  endif()
endforeach()

set(CMAKE_C_COMPILER ${QPATCH_MINGW_GCC})
set(CMAKE_CXX_COMPILER ${QPATCH_MINGW_GXX})
set(CMAKE_RC_COMPILER ${QPATCH_MINGW_WINDRES})

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Static runtime: the executables must run with nothing but the system's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest runs every Windows binary under Wine through this wrapper.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
