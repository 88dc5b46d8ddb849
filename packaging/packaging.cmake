# What a user installs: velmar, its menu entry, its icons in the hicolor theme and its AppStream
# description. `cmake --install` places them under a prefix (~/.local unless told otherwise, so
# no root is needed), `cpack -G DEB` makes the Debian package under /usr (scripts/package.sh).

# The version velmar reports, from its one home (the shell and the page read it there too),
# as web/velmar-version.mjs reads it for the page.
find_program(VELMAR_NODE node REQUIRED)
execute_process(COMMAND ${VELMAR_NODE} ${PROJECT_SOURCE_DIR}/web/velmar-version.mjs
                OUTPUT_VARIABLE VELMAR_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_VARIABLE version_error RESULT_VARIABLE version_status)
if(NOT version_status EQUAL 0)
  message(FATAL_ERROR "velmar's version: ${version_error}")
endif()
# A new version is read at the next build, not only at the next configure.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/src/commands/system.hpp ${PROJECT_SOURCE_DIR}/web/velmar-version.mjs)

# ~/.local by default: the user's own prefix, which the menu reads too, and no root needed.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND DEFINED ENV{HOME})
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local" CACHE PATH "Where cmake --install places velmar" FORCE)
endif()

install(TARGETS velmar RUNTIME DESTINATION bin)

# The bundle icons at their sizes; app-icon.png is the full-size one (512 px), 48x48.png made
# from it (ffmpeg -i app-icon.png -vf scale=48:48:flags=lanczos -pix_fmt rgba 48x48.png). The
# page's own drawing of the same picture is the scalable one.
set(VELMAR_ICONS 32x32.png:32x32 48x48.png:48x48 128x128.png:128x128 128x128@2x.png:128x128@2 app-icon.png:512x512)
foreach(icon IN LISTS VELMAR_ICONS)
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 file)
  list(GET icon 1 dir)
  install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/${file} DESTINATION share/icons/hicolor/${dir}/apps
          RENAME com.lunder.velmar.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/web/public/remote-icon.svg DESTINATION share/icons/hicolor/scalable/apps
        RENAME com.lunder.velmar.svg)

# What Debian asks of a package beside the program (packaging/debian-docs.py): the copyright
# file, the changelog and the manual page, and the AppStream description with its releases taken
# from the changelog. The copyright file names the libraries of the page's bundle, from the
# page build's record of it, with their licenses from web/node_modules, which that build fills.
find_program(VELMAR_PYTHON3 python3 REQUIRED)
set(VELMAR_DOCS ${CMAKE_BINARY_DIR}/packaging)
set(VELMAR_DOC_FILES ${VELMAR_DOCS}/copyright ${VELMAR_DOCS}/changelog.gz ${VELMAR_DOCS}/velmar.1.gz
                     ${VELMAR_DOCS}/com.lunder.velmar.metainfo.xml)
add_custom_command(
  OUTPUT ${VELMAR_DOC_FILES}
  COMMAND ${VELMAR_PYTHON3} ${PROJECT_SOURCE_DIR}/packaging/debian-docs.py --version ${VELMAR_VERSION}
          --bundle ${CMAKE_BINARY_DIR}/web/bundle-modules.json --out ${VELMAR_DOCS}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian-docs.py ${PROJECT_SOURCE_DIR}/packaging/changelog
          ${PROJECT_SOURCE_DIR}/packaging/velmar.1 ${PROJECT_SOURCE_DIR}/packaging/com.lunder.velmar.metainfo.xml
          ${PROJECT_SOURCE_DIR}/web/package-lock.json ${VELMAR_WEB_C} ${CMAKE_BINARY_DIR}/web/bundle-modules.json
  COMMENT "Writing the package's copyright, changelog, manual page and AppStream description"
  VERBATIM)
add_custom_target(velmar_docs DEPENDS ${VELMAR_DOC_FILES})
add_dependencies(velmar velmar_docs)
install(FILES ${VELMAR_DOCS}/copyright ${VELMAR_DOCS}/changelog.gz DESTINATION share/doc/velmar)
install(FILES ${VELMAR_DOCS}/velmar.1.gz DESTINATION share/man/man1)
install(FILES ${VELMAR_DOCS}/com.lunder.velmar.metainfo.xml DESTINATION share/metainfo)

# The menu entry names the installed binary by its absolute path, known only at install time
# (the prefix may be given to cmake --install): ~/.local/bin is not on every session's PATH.
# Exec= quoting: the path in double quotes with ", `, $ and \ escaped, then every \ doubled
# (the entry's string escape) and % doubled (field codes).
set(VELMAR_DESKTOP_IN ${PROJECT_SOURCE_DIR}/packaging/com.lunder.velmar.desktop.in)
set(velmar_desktop_code [[
  set(velmar_exec "${CMAKE_INSTALL_PREFIX}/bin/velmar")
  if(velmar_exec MATCHES "[\n\r]")
    message(FATAL_ERROR "the install prefix holds a line break: ${CMAKE_INSTALL_PREFIX}")
  endif()
  if(NOT velmar_exec MATCHES "^[A-Za-z0-9/._+-]+$")
    string(REGEX REPLACE "([\"`$\\])" "\\\\\\1" velmar_exec "${velmar_exec}")
    string(REPLACE "\\" "\\\\" velmar_exec "${velmar_exec}")
    set(velmar_exec "\"${velmar_exec}\"")
  endif()
  string(REPLACE "%" "%%" VELMAR_EXEC "${velmar_exec}")
  file(READ "@VELMAR_DESKTOP_IN@" velmar_desktop)
  string(CONFIGURE "${velmar_desktop}" velmar_desktop @ONLY)
  # A file of this install's own, removed at once: one left behind by an install of another
  # user (sudo) could not be overwritten by the next.
  string(RANDOM LENGTH 12 velmar_nonce)
  set(velmar_desktop_file "@CMAKE_BINARY_DIR@/com.lunder.velmar.desktop.${velmar_nonce}")
  file(WRITE "${velmar_desktop_file}" "${velmar_desktop}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
       RENAME com.lunder.velmar.desktop FILES "${velmar_desktop_file}")
  file(REMOVE "${velmar_desktop_file}")
]])
string(CONFIGURE "${velmar_desktop_code}" velmar_desktop_code @ONLY)
install(CODE "${velmar_desktop_code}")

# The Debian package. Its library dependencies come from the binary (dpkg-shlibdeps); what velmar
# loads at run time without linking it is named here: the GStreamer elements of the session
# (webrtcbin, DTLS, SRTP, SCTP from -bad, the RTP session from -good, appsrc and appsink from
# -base, ICE from -nice) and a font with Chinese characters, the page's language.
set(VELMAR_PACKAGE_MAINTAINER "Corvane <velmar@lunder.invalid>" CACHE STRING "velmar: Maintainer of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmar)
set(CPACK_PACKAGE_VERSION ${VELMAR_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Corvane remote desktop: watch and control another computer's desktop")
set(CPACK_PACKAGE_DESCRIPTION "Corvane connects a host, whose screen is shared, and a controller, which\nwatches it and, with control rights, drives its keyboard and mouse, syncs\nclipboard text and transfers files.")
set(CPACK_PACKAGE_CONTACT "${VELMAR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice, fonts-wqy-microhei | fonts-noto-cjk")
# The package's own file list under /usr, and the menu entry's Exec= naming /usr/bin/velmar:
# installed into the staging folder by DESTDIR, with the prefix the package will have.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
