# Writes OUTPUT with the commit the build is made from and whether the tree
# had changes (tracked files only). Run at every build; the file is rewritten
# only when its text changes, so an unchanged tree rebuilds nothing.
# Inputs: SOURCE_DIR, OUTPUT, COMMIT (a fixed commit text; empty: ask git).
set(_commit "${COMMIT}")
set(_dirty "")
if(_commit STREQUAL "")
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    set(_commit "")
  endif()
  if(NOT _commit STREQUAL "")
    execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
      OUTPUT_VARIABLE _status ERROR_QUIET RESULT_VARIABLE _rc)
    if(_rc EQUAL 0 AND NOT _status STREQUAL "")
      set(_dirty "1")
    endif()
  endif()
endif()
set(_text "// Written by cmake/build_identity.cmake at build time.\n#define ROVUZO_GIT_COMMIT \"${_commit}\"\n#define ROVUZO_GIT_DIRTY \"${_dirty}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" _old)
else()
  set(_old "")
endif()
if(NOT _old STREQUAL _text)
  file(WRITE "${OUTPUT}" "${_text}")
endif()
