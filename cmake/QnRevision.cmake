# Writes the build's source revision, "<branch>:<short commit>", into a small source file: run
# at every build (cmake -DQN_SOURCE_DIR=... -DQN_REVISION_OUT=... -P QnRevision.cmake), it
# rewrites the file only when the revision changed. A tree without git (a tarball) has none,
# and the text is empty.
set(revision "")
find_program(QN_GIT git)
if(QN_GIT)
  execute_process(COMMAND ${QN_GIT} -c safe.directory=* -C ${QN_SOURCE_DIR} rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE commit RESULT_VARIABLE commit_rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${QN_GIT} -c safe.directory=* -C ${QN_SOURCE_DIR} rev-parse --abbrev-ref HEAD
                  OUTPUT_VARIABLE branch RESULT_VARIABLE branch_rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # Only a tree that is its own repository's top: a tarball unpacked inside another checkout
  # would otherwise take that checkout's revision.
  execute_process(COMMAND ${QN_GIT} -c safe.directory=* -C ${QN_SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE top_rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(commit_rc EQUAL 0 AND branch_rc EQUAL 0 AND top_rc EQUAL 0)
    get_filename_component(top "${top}" REALPATH)
    get_filename_component(src "${QN_SOURCE_DIR}" REALPATH)
    if(top STREQUAL src AND commit MATCHES "^[0-9a-f]+$")
      # A branch name that C text would have to escape is left out ("HEAD" also stands for a
      # detached checkout).
      if(NOT branch MATCHES "^[A-Za-z0-9._/+-]+$")
        set(branch "HEAD")
      endif()
      # The version lines are written into 128-byte buffers: a long branch name is cut, the
      # commit always stays whole.
      string(SUBSTRING "${branch}" 0 32 branch)
      set(revision "${branch}:${commit}")
    endif()
  endif()
endif()
set(text "// Written by cmake/QnRevision.cmake at build time.
#include \"tessel/common/qn_build_revision.h\"

const char *QN_BuildRevision(void)
{
    return \"${revision}\";
}
")
set(old "")
if(EXISTS ${QN_REVISION_OUT})
  file(READ ${QN_REVISION_OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${QN_REVISION_OUT} "${text}")
endif()
