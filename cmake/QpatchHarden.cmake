# qpatch_harden_executable(TARGET)
#
# For a Windows executable that ships: after the link, its resource section
# is made read-only (GNU ld marks it writable; see readonly-resources.py).
# The stack protector is set for every Windows binary alike (CMakeLists.txt).
# tests/res/check_hardening.py checks the result.
function(qpatch_harden_executable target)
  if(NOT WIN32)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/cmake/readonly-resources.py
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
