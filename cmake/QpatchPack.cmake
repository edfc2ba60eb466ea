# qpatch_pack_installer(TARGET OUT PATCH_DIR FILES file... [DEPENDS target...]
#                       [NO_CHECK] [THEN command...])
#
# Makes OUT, an installer, the way a publisher does: `qpatch pack PATCH_DIR`
# into qpatch-stub.exe, run by the Windows qpatch.exe under the emulator.
# qpatch alone reads the folder; FILES (the folder's files) and DEPENDS (the
# targets that make them) only tell the build when to pack again, as do
# qpatch and the stub. NO_CHECK packs a patch the installer could not install
# from (for the tests of such installers). THEN is a further command run on
# OUT after packing.
# TARGET builds OUT by default and carries its path and PATCH_DIR as the
# properties QPATCH_INSTALLER_FILE and QPATCH_PATCH_DIR.
function(qpatch_pack_installer target out patch_dir)
  cmake_parse_arguments(PARSE_ARGV 3 arg "NO_CHECK" "" "FILES;DEPENDS;THEN")
  set(no_check "")
  if(arg_NO_CHECK)
    set(no_check --no-check)
  endif()
  set(then "")
  if(arg_THEN)
    set(then COMMAND ${arg_THEN})
  endif()
  get_filename_component(name ${out} NAME)
  get_filename_component(out_dir ${out} DIRECTORY)
  # qpatch pack writes into an existing folder only.
  file(MAKE_DIRECTORY ${out_dir})
  add_custom_command(
    OUTPUT ${out}
    # Windows paths: drive Z: is the Linux root.
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:qpatch> pack Z:${patch_dir}
            -o Z:${out} --stub Z:$<TARGET_FILE:qpatch-stub> ${no_check}
    ${then}
    DEPENDS ${arg_FILES} qpatch qpatch-stub
    COMMENT "Packing ${name} with qpatch.exe under Wine"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${out})
  if(arg_DEPENDS)
    add_dependencies(${target} ${arg_DEPENDS})
  endif()
  set_target_properties(${target} PROPERTIES
    QPATCH_INSTALLER_FILE ${out} QPATCH_PATCH_DIR ${patch_dir})
endfunction()
