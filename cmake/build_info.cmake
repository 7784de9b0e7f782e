# Writes the build's identity into a source file, rewritten only when it
# changes: the 12-digit id of the source revision and its time (seconds
# since the Unix epoch), from git; SOURCE_DATE_EPOCH, when set, gives the
# time instead. Without git the id is twelve zeros.
#   cmake -DSOURCE_DIR=... -DOUT=... -DVERSION=... -P build_info.cmake
set(commit "000000000000")
set(built_at 0)
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE head_rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(head_rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${head}" 0 12 commit)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} show -s --format=%ct HEAD
                    OUTPUT_VARIABLE time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(time MATCHES "^[0-9]+$")
      set(built_at ${time})
    endif()
  endif()
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(built_at $ENV{SOURCE_DATE_EPOCH})
endif()
set(text "// Made by cmake/build_info.cmake when the program is built.
#include \"quorlane_core/core_status.hpp\"

namespace quorlane::quorlane_core {

BuildInfo build_info() { return BuildInfo{\"${VERSION}\", \"${commit}\", ${built_at}u}; }

}  // namespace quorlane::quorlane_core
")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
