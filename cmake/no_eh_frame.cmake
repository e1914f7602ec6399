# ld's own script for the DLL, with the frame tables discarded: a helper from libgcc would bring them along,
# and they serve only an unwinder, which the DLL has none of. Taken from the ld that links, so
# the script always matches its binutils; configuring fails if that script no longer has the expected form.
execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -shared -nostartfiles -nostdlib -Wl,--verbose -x c -
    -o ${CMAKE_BINARY_DIR}/ld-script-probe.dll
  INPUT_FILE /dev/null OUTPUT_VARIABLE ld_verbose ERROR_QUIET)
file(REMOVE ${CMAKE_BINARY_DIR}/ld-script-probe.dll)
string(REGEX MATCH "\n=+\n(.*)\n=+\n" ld_script "${ld_verbose}")
set(ld_script "${CMAKE_MATCH_1}")
set(eh_frame_section
  "[ \t]*\\.eh_frame[ \t]+BLOCK\\(__section_alignment__\\)[ \t]*:[ \t]*\n[ \t]*{[ \t]*\n[ \t]*KEEP\\(\\*\\(\\.eh_frame\\*\\)\\)[ \t]*\n[ \t]*}[ \t]*\n")
set(discard "/DISCARD/ :[ \t]*\n[ \t]*{")
string(REGEX MATCH "${eh_frame_section}" found_eh_frame "${ld_script}")
string(REGEX MATCH "${discard}" found_discard "${ld_script}")
if(NOT found_eh_frame OR NOT found_discard)
  message(FATAL_ERROR "ld's default script has no .eh_frame section or /DISCARD/ of the expected form")
endif()
string(REGEX REPLACE "${eh_frame_section}" "" ld_script "${ld_script}")
string(REGEX REPLACE "${discard}" "/DISCARD/ :\n  {\n    *(.eh_frame*)" ld_script "${ld_script}")
set(PARVEX_LD_SCRIPT ${CMAKE_BINARY_DIR}/parvex.ld)
file(WRITE ${PARVEX_LD_SCRIPT} "${ld_script}\n")
