# What a package holds besides the binary and the manual pages, and how
# CPack makes the Debian package from it (`cpack --preset deb`).

set(KESTRAVO_MAINTAINER "KESTRAVO maintainers <maintainers@kestravo.invalid>"
    CACHE STRING "Maintainer named in the packages")

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/kestravo)

if(NOT WIN32)
  # Debian wants a copyright file and a compressed changelog beside the
  # README; both are harmless in a plain `cmake --install`.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in
                 ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    COMMAND sh -c "\"$0\" -9n <\"$1\" >\"$2\"" ${GZIP_PROGRAM}
            ${PROJECT_BINARY_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
    VERBATIM)
  add_custom_target(package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
                ${PROJECT_BINARY_DIR}/packaging/changelog.gz
          DESTINATION share/doc/kestravo)
endif()

set(CPACK_PACKAGE_NAME kestravo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KESTRAVO_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps the log of the FidoNet mailer T-Mail small")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "KESTRAVO shortens T-MAIL.LOG, the log of the FidoNet mailer T-Mail, in"
  "place. In one run it trims the head of the log to the last nn days, cuts"
  "the detail of each EMSI handshake down to its System: line, collapses runs"
  "of Calling and Polling lines, and reports the bytes saved. The log is"
  "rewritten through a backup name and put back on any failure or signal, so"
  "an unattended nightly run from cron or a systemd timer never loses it.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY kestravo)
set(CPACK_STRIP_FILES ON)
# Directories in the package as Debian wants them, whatever the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KESTRAVO_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

include(CPack)
