# Writes OUT, a header defining PLUMO_REVISION: the git revision of the checkout at SOURCE_DIR,
# "unknown" when it is not a checkout (a source tarball) or git is missing. Run at every build;
# the file is rewritten only when the revision changed, so that nothing else recompiles.
set(revision unknown)
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    set(revision ${head})
  endif()
endif()
file(CONFIGURE OUTPUT ${OUT}.new
  CONTENT "#pragma once\n#define PLUMO_REVISION \"${revision}\"\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
