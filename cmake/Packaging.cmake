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

# Debian's documentation folder: copyright, the (native) changelog, the example configuration.
set(corvane_changelog ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(
  OUTPUT ${corvane_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
  COMMAND sh -c "'${CORVANE_GZIP}' -9nc '${PROJECT_SOURCE_DIR}/packaging/changelog' > '${corvane_changelog}'"
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${corvane_changelog})
set(corvane_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/corvane)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${corvane_changelog} DESTINATION ${corvane_doc})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/config.example.json DESTINATION ${corvane_doc}/examples
        RENAME config.json)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Corvane developers <dev@corvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cloud bridge daemon of the home-automation hub")
# The synopsis above, then the long description.
set(CPACK_PACKAGE_DESCRIPTION
    "Corvane links the hub's local MQTT bus with a cloud MQTT broker over mutual\n\
TLS, registers the hub, follows its pairing to a site, and serves remote\n\
sessions, a command API (see corvane-ctl), a site mirror and a hub report.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst
                                       ${PROJECT_SOURCE_DIR}/packaging/prerm
                                       ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
