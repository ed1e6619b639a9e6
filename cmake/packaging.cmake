# Installation of the manual page and the Debian package.

# The manual page goes in compressed, as Debian's man pages are.
set(WDOG_MANUAL_SOURCE ${PROJECT_SOURCE_DIR}/docs/wdog.1)
set(WDOG_MANUAL_GZ ${PROJECT_BINARY_DIR}/wdog.1.gz)
add_custom_command(
  OUTPUT ${WDOG_MANUAL_GZ}
  # -n keeps the name and time stamp out, so the package is reproducible.
  COMMAND gzip -9 -n -c ${WDOG_MANUAL_SOURCE} > ${WDOG_MANUAL_GZ}
  DEPENDS ${WDOG_MANUAL_SOURCE}
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(wdog_manual ALL DEPENDS ${WDOG_MANUAL_GZ})
install(FILES ${WDOG_MANUAL_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wdog)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "wdog maintainers <wdog@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "per-user watchdog for one program")
set(CPACK_PACKAGE_DESCRIPTION
    "wdog is started by the program it watches. About once a second it checks\n\
that the program still touches its control file and still runs; when it does\n\
not, or when it asks for it, wdog kills what is left of it and starts it\n\
again. 'wdog ps' lists the processes as the watchdog sees them.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps derives Depends from the libraries wdog links (the
# framework's base library, the C and C++ run-time libraries), so the
# package declares exactly what the binary needs at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

include(CPack)
