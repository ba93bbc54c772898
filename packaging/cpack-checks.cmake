# Read by CPack before it packages, once for each kind of package.

# A package holds the same bytes whenever and wherever it is made: every
# file in it carries the release's time, not the time it was built.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_BRIMTAL_RELEASE_EPOCH})
endif()

# The source archive holds the project's files and no other (a sysop's own
# ticket copied into samples/, with its session password, stays out): in a
# git tree, the files git tracks; in a tree unpacked from an archive, those
# packaging/source-files lists, which the source_files test holds to what
# git tracks. They are copied, as they are, to a tree of their own, which
# is packed.
if(CPACK_INSTALLED_DIRECTORIES)
  list(GET CPACK_INSTALLED_DIRECTORIES 0 source_dir)
  find_program(GIT git)
  if(GIT AND EXISTS "${source_dir}/.git")
    execute_process(COMMAND "${GIT}" -C "${source_dir}" -c core.quotepath=off ls-files
      OUTPUT_VARIABLE listed RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "git cannot list the files of ${source_dir}")
    endif()
    string(REPLACE "\n" ";" files "${listed}")
  else()
    file(STRINGS "${source_dir}/packaging/source-files" files)
  endif()
  set(staged "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/source-tree")
  file(REMOVE_RECURSE "${staged}")
  foreach(name IN LISTS files)
    if(name STREQUAL "")
      continue()
    endif()
    if(NOT EXISTS "${source_dir}/${name}")
      message(FATAL_ERROR "${name} belongs to the source, but is missing from ${source_dir}")
    endif()
    get_filename_component(folder "${name}" DIRECTORY)
    file(COPY "${source_dir}/${name}" DESTINATION "${staged}/${folder}")
  endforeach()
  set(CPACK_INSTALLED_DIRECTORIES "${staged};/")
  # What is packed is chosen above, file by file.
  set(CPACK_IGNORE_FILES "")
  return()
endif()

# Every package for Linux depends on nothing, so that it installs on every
# system of its processor: the tool must need no shared library, not even
# the C library. A tool that does is an error, not a package with a
# dependency missing.
if(CPACK_GENERATOR MATCHES "^(DEB|TGZ|RPM)$")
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

# The tarball for any Linux: one folder brimtal-VERSION-linux-PROCESSOR
# that holds the tool in bin/, its manual page in share/man/man1/ and the
# examples in share/doc/brimtal/examples/, as they go under /usr/local,
# and the README and the licence.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENTS_ALL tool manual examples tarball)
  set(CPACK_PACKAGE_FILE_NAME
    "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-linux-${CPACK_BRIMTAL_LINUX_ARCH}")
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
endif()

# The RPM package: the tool, its manual page, the examples under the
# documentation folder and the licence, under /usr, depending on nothing.
if(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_COMPONENTS_ALL tool examples rpm)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CPACK_BRIMTAL_LINUX_ARCH})
  set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
  set(CPACK_RPM_PACKAGE_LICENSE MIT)
  set(CPACK_RPM_PACKAGE_GROUP "Applications/Communications")
  set(CPACK_RPM_PACKAGE_AUTOREQPROV OFF)
  set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
  # RPM systems begin a summary with a capital letter.
  string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 0 1 first)
  string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 1 -1 rest)
  string(TOUPPER "${first}" first)
  set(CPACK_RPM_PACKAGE_SUMMARY "${first}${rest}")
  set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  # The header holds the release's time and no build host, and every file
  # the release's time at the most, so that the package is the same bytes
  # wherever it is built.
  string(JOIN "\n" CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${CPACK_PACKAGE_CONTACT}"
    "%define _buildhost reproducible" "%define use_source_date_epoch_as_buildtime 1"
    "%define clamp_mtime_to_source_date_epoch 1")
  # Directories of the system, which its own packages own.
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1
    /usr/share/licenses)
endif()
