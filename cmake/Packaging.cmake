# `cmake --install` layout and a .deb through CPack (cpack -G DEB in the build folder).
include(GNUInstallDirs)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/corvane.service DESTINATION lib/systemd/system)

# Man pages: the roff sources in packaging/man, gzip-compressed the way Debian ships them.
find_program(CORVANE_GZIP gzip REQUIRED)
set(corvane_man_pages)
foreach(page corvane.8 corvane-ctl.1)
  set(src ${PROJECT_SOURCE_DIR}/packaging/man/${page})
  set(gz ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(
    OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "'${CORVANE_GZIP}' -9nc '${src}' > '${gz}'"
    DEPENDS ${src}
    VERBATIM)
  list(APPEND corvane_man_pages ${gz})
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${corvane_man_pages})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Corvane developers <dev@corvane.local>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Cloud bridge daemon of the home-automation hub")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst
                                       ${PROJECT_SOURCE_DIR}/packaging/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
