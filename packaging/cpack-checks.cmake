# Read by CPack before it packages: the Debian package's dependencies come
# from dpkg-shlibdeps, which looks at the files that `file` calls ELF.
# Without either tool the package would silently depend on nothing.
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(tool dpkg-shlibdeps file)
    find_program(found_${tool} ${tool})
    if(NOT found_${tool})
      message(FATAL_ERROR "${tool} is missing, so the package's dependencies cannot be found: "
        "apt-get install dpkg-dev file")
    endif()
  endforeach()
endif()
