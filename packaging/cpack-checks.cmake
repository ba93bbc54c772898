# Read by CPack before it packages.
#
# The Debian package depends on nothing, so that it installs on every
# release of its architecture: the tool must need no shared library, not
# even the C library. A tool that does is an error, not a package with a
# dependency missing.
if(CPACK_GENERATOR STREQUAL "DEB")
  execute_process(COMMAND ${CPACK_BRIMTAL_OBJDUMP} -p ${CPACK_BRIMTAL_TOOL}
    OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot read the headers of ${CPACK_BRIMTAL_TOOL}")
  endif()
  string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${dump}")
  if(needed)
    string(REPLACE ";" ", " needed "${needed}")
    message(FATAL_ERROR "${CPACK_BRIMTAL_TOOL} is not linked statically (${needed}): "
      "configure with -DBRIMTAL_STATIC=ON")
  endif()
endif()
