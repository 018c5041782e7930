# What a package holds besides the binary and the manual pages, and how
# CPack makes the Debian package (`cpack --preset deb`, release build) and
# the Windows zip (`cpack --preset windows-zip`, Windows build) from it.

set(KESTRAVO_MAINTAINER "KESTRAVO maintainers <maintainers@kestravo.invalid>"
    CACHE STRING "Maintainer named in the packages")

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/kestravo)
# The documents the README points a sysop to, beside it as in the tree, so
# that its links hold in the installed copy too. (The Windows zip has a
# README of its own and, as plain text, the documents it points to.)
set(KESTRAVO_DOCS rewrite.md linux.md windows.md recovery.md)
list(TRANSFORM KESTRAVO_DOCS PREPEND ${PROJECT_SOURCE_DIR}/docs/)
install(FILES ${KESTRAVO_DOCS} DESTINATION share/doc/kestravo/docs)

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

if(WIN32)
  # The zip holds the program and its texts side by side, with no folders of
  # a Linux system: its own install component, left out of a plain
  # `cmake --install`. The texts have CR LF line ends, which Notepad, `type`
  # and `more` all show right. Its README is written for a sysop who has
  # only the zip; the documents of docs/ it points to come as plain text.
  set(texts ${PROJECT_BINARY_DIR}/packaging)
  set(to_text ${PROJECT_SOURCE_DIR}/packaging/windows-text.sh)
  file(MAKE_DIRECTORY ${texts})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/README-windows.txt.in ${texts}/README-windows.txt
                 @ONLY)
  add_custom_command(
    OUTPUT ${texts}/README.txt
    COMMAND sh ${to_text} copy ${texts}/README-windows.txt ${texts}/README.txt
    DEPENDS ${texts}/README-windows.txt ${to_text}
    VERBATIM)
  set(zip_texts ${texts}/README.txt)
  set(zip_docs windows.md recovery.md)
  foreach(doc IN LISTS zip_docs)
    string(REGEX REPLACE "[.]md$" ".txt" out ${doc})
    add_custom_command(
      OUTPUT ${texts}/${out}
      COMMAND sh ${to_text} doc ${PROJECT_SOURCE_DIR}/docs/${doc} ${texts}/${out} ${zip_docs}
      DEPENDS ${PROJECT_SOURCE_DIR}/docs/${doc} ${to_text}
              ${PROJECT_SOURCE_DIR}/packaging/markdown-text.awk
      VERBATIM)
    list(APPEND zip_texts ${texts}/${out})
  endforeach()
  find_program(KESTRAVO_GROFF groff)
  if(KESTRAVO_GROFF)
    # The English page in ASCII, for any console; the Russian one in UTF-8.
    foreach(page IN ITEMS "kestravo.1;ascii;kestravo.txt" "ru/kestravo.1;utf8;kestravo.ru.txt")
      list(GET page 0 src)
      list(GET page 1 device)
      list(GET page 2 out)
      add_custom_command(
        OUTPUT ${texts}/${out}
        COMMAND sh ${to_text} man ${device} ${PROJECT_SOURCE_DIR}/man/${src} ${texts}/${out}
        DEPENDS ${PROJECT_SOURCE_DIR}/man/${src} ${to_text}
        VERBATIM)
      list(APPEND zip_texts ${texts}/${out})
    endforeach()
  else()
    message(WARNING "groff not found (apt-get install groff-base): the Windows zip will hold no manual")
  endif()
  add_custom_target(windows_texts ALL DEPENDS ${zip_texts})
  install(TARGETS kestravo RUNTIME DESTINATION . COMPONENT windows_zip EXCLUDE_FROM_ALL)
  install(FILES ${zip_texts} DESTINATION . COMPONENT windows_zip EXCLUDE_FROM_ALL)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};windows_zip;/")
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
if(NOT WIN32)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()

include(CPack)
