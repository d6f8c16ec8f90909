# Writes OUT, the package's changelog (a native package's, gzip-compressed as Debian keeps
# them): one entry for VERSION, dated by the last commit of the checkout at SOURCE_DIR (the
# time of the build outside a checkout), signed by CONTACT.
set(date "")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} log -1 --format=%aD
    OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT date)
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
file(WRITE ${OUT}.txt "plumo-exporter (${VERSION}) unstable; urgency=medium

  * Built from the plumo-exporter sources; their history is their git log.

 -- ${CONTACT}  ${date}
")
execute_process(COMMAND gzip -9nc ${OUT}.txt OUTPUT_FILE ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot compress the changelog")
endif()
