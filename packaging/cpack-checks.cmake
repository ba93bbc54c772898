# Read by CPack before it packages.
#
# The Debian package's dependencies come from dpkg-shlibdeps, which looks at
# the files that `file` calls ELF. Without either tool the package would
# silently depend on nothing.
#
# A cross-built package depends on the C library at the highest symbol
# version the tool uses (what dpkg-shlibdeps finds for this machine's
# build, from the same versions); any other library is an error.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_BRIMTAL_CROSS_TOOL)
  execute_process(COMMAND ${CPACK_BRIMTAL_OBJDUMP} -p -T ${CPACK_BRIMTAL_CROSS_TOOL}
    OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot read the libraries of ${CPACK_BRIMTAL_CROSS_TOOL}")
  endif()
  string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${dump}")
  foreach(entry IN LISTS needed)
    string(REGEX REPLACE "NEEDED +" "" library "${entry}")
    if(NOT library MATCHES "^(libc\\.so\\.6|libm\\.so\\.6|ld-linux[-a-z0-9_.]*\\.so\\.[0-9])$")
      message(FATAL_ERROR "${CPACK_BRIMTAL_CROSS_TOOL} needs ${library}, not from libc6")
    endif()
  endforeach()
  string(REGEX MATCHALL "GLIBC_[0-9]+\\.[0-9]+(\\.[0-9]+)?" versions "${dump}")
  set(highest "")
  foreach(version IN LISTS versions)
    string(REPLACE "GLIBC_" "" version "${version}")
    if(highest STREQUAL "" OR version VERSION_GREATER highest)
      set(highest ${version})
    endif()
  endforeach()
  if(highest STREQUAL "")
    message(FATAL_ERROR "${CPACK_BRIMTAL_CROSS_TOOL} uses no C library symbol: is it static?")
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${highest})")
elseif(CPACK_GENERATOR STREQUAL "DEB")
  foreach(tool dpkg-shlibdeps file)
    find_program(found_${tool} ${tool})
    if(NOT found_${tool})
      message(FATAL_ERROR "${tool} is missing, so the package's dependencies cannot be found: "
        "apt-get install dpkg-dev file")
    endif()
  endforeach()
endif()
