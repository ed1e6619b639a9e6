# Installation of the manual page, the copyright and changelog files, the
# README, the integration guide and its examples, and the Debian package.

# Man pages and changelogs go in compressed, as Debian's are. -n keeps the
# name and time stamp out, so that the package is reproducible.
function(wdog_gzip source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND gzip -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
endfunction()

set(WDOG_MANUAL_GZ ${PROJECT_BINARY_DIR}/wdog.1.gz)
set(WDOG_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/changelog.gz)
wdog_gzip(${PROJECT_SOURCE_DIR}/docs/wdog.1 ${WDOG_MANUAL_GZ})
wdog_gzip(${PROJECT_SOURCE_DIR}/CHANGELOG ${WDOG_CHANGELOG_GZ})
add_custom_target(wdog_compressed_docs ALL DEPENDS ${WDOG_MANUAL_GZ} ${WDOG_CHANGELOG_GZ})
install(FILES ${WDOG_MANUAL_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The license terms travel as Debian's machine-readable copyright file, and
# CHANGELOG (in Debian's format, being also the package's own changelog) as
# changelog.gz.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${WDOG_CHANGELOG_GZ}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# What a user reads first (the README, the integration guide) beside them,
# compressed like every text there longer than 4 KiB; the guide's three
# examples under examples/, as Debian ships a package's examples, to be
# copied and adapted.
set(WDOG_README_GZ ${PROJECT_BINARY_DIR}/README.md.gz)
set(WDOG_GUIDE_GZ ${PROJECT_BINARY_DIR}/integrating.md.gz)
wdog_gzip(${PROJECT_SOURCE_DIR}/README.md ${WDOG_README_GZ})
wdog_gzip(${PROJECT_SOURCE_DIR}/docs/integrating.md ${WDOG_GUIDE_GZ})
install(FILES ${WDOG_README_GZ} ${WDOG_GUIDE_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(WDOG_GUIDE_FILES ${WDOG_README_GZ} ${WDOG_GUIDE_GZ})
# An example's size decides, so it is looked at again whenever one changes.
foreach(example integrate.cpp integrate.sh integrate.py)
  set(source ${PROJECT_SOURCE_DIR}/examples/guide/${example})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(SIZE ${source} size)
  if(size GREATER 4096)
    set(compressed ${PROJECT_BINARY_DIR}/examples/${example}.gz)
    wdog_gzip(${source} ${compressed})
    list(APPEND WDOG_GUIDE_FILES ${compressed})
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  else()
    install(FILES ${source} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  endif()
endforeach()
add_custom_target(wdog_compressed_guide ALL DEPENDS ${WDOG_GUIDE_FILES})

# A stripped install (the package's) also drops what strip leaves in: the
# compiler's version string in .comment and the .note section, which nothing
# reads at run time.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    set(binary \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:wdog>\")
    execute_process(
      COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note \"\${binary}\"
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"cannot remove .comment and .note from \${binary}\")
    endif()
  endif()")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wdog)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT
    "wdog maintainers <maintainers@users.noreply.c-seed-c87c20b7.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "per-user watchdog for one program")
set(CPACK_PACKAGE_DESCRIPTION
    "wdog is started by the program it watches. About once a second it checks\n\
that the program still touches its control file and still runs; when it does\n\
not, or when it asks for it, wdog kills what is left of it and starts it\n\
again. 'wdog ps' lists the processes as the watchdog sees them.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Directories the install creates would otherwise take the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps derives Depends from the libraries wdog links (the
# framework's base library, the C and C++ run-time libraries), so the
# package declares exactly what the binary needs at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

include(CPack)
