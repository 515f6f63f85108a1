# The Debian package: "cpack -G DEB" in a build folder. It installs the executable where the
# agent's own machine-wide install puts it (/opt/kest-corvane), with a menu entry for every user,
# so that an administrator can deploy the agent with the usual package tools. A package build
# configures with -DCORVANE_TESTS=OFF and builds the agent alone; the package is the same
# either way.

set(CORVANE_PACKAGE_MAINTAINER "KEST Corvane maintainers <corvane@kest.example>"
  CACHE STRING "Maintainer field of the Debian package")

set(corvane_doc /usr/share/doc/kest-corvane)

install(TARGETS kest-corvane RUNTIME DESTINATION /opt/kest-corvane
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kest-corvane.desktop
  DESTINATION /usr/share/applications)
# The window's own mark, which the menu entry names by its theme name.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kest-corvane.svg
  DESTINATION /usr/share/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${corvane_doc})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
  DESTINATION /usr/share/lintian/overrides RENAME kest-corvane)

# Debian wants the changelog compressed at the highest level and without a time stamp, so that
# the same sources give the same package.
find_program(CORVANE_GZIP gzip REQUIRED)
set(corvane_changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${corvane_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND ${CORVANE_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${corvane_changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(corvane_changelog ALL DEPENDS ${corvane_changelog_gz})
install(FILES ${corvane_changelog_gz} DESTINATION ${corvane_doc})

set(CPACK_PACKAGE_NAME kest-corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR KEST)
set(CPACK_PACKAGE_CONTACT ${CORVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "customer-side agent of the KEST remote-support service")
set(CPACK_PACKAGE_DESCRIPTION
  "KEST Corvane Remote lets a support engineer help the customer with this\n\
computer. The customer starts it from the menu, accepts the terms of use\n\
and types the code the engineer reads out; the agent checks the code with\n\
the support portal, trusting only answers the portal has signed.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CORVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The agent opens libcurl at its first portal call, where dpkg-shlibdeps cannot see it. 7.85
# is the first release that knows the option restricting a transfer to http and https; an older
# one would ignore it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
# Opening the customer's window goes through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The same commit gives the same package bytes, whichever folder and whenever it is built: the
# compiler maps the build paths away (top-level CMakeLists.txt), folders get one mode whatever
# the umask, and cpack stamps the archives and every file in them with the commit's time
# (SOURCE_DATE_EPOCH), read when cpack runs so that a later commit needs no new configure. A
# SOURCE_DATE_EPOCH already in the environment wins; outside a git checkout the changelog's
# date stands in.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
find_program(CORVANE_GIT git)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack_options.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} @ONLY CONTENT [[
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "")
  if(EXISTS "@CORVANE_GIT@")
    execute_process(COMMAND "@CORVANE_GIT@" -C "@PROJECT_SOURCE_DIR@" log -1 --format=%ct
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(failed)
      set(epoch "")
    endif()
  endif()
  if(epoch STREQUAL "")
    execute_process(COMMAND dpkg-parsechangelog -l "@PROJECT_SOURCE_DIR@/packaging/changelog" -S Timestamp
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT epoch STREQUAL "")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  endif()
endif()
]])
include(CPack)
