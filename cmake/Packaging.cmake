# The Debian package: `cpack -G DEB` in the build folder (or the `package`
# target) makes updater_VERSION_ARCH.deb from the install rules, installed
# under /usr: the programs in /usr/bin, the stand-ins and the helper in
# /usr/libexec/updater, the helper's unit in /lib/systemd/system (installed,
# not enabled), its configuration /etc/default/updater-helper (a conffile), the
# key folder /etc/updater/keys, the manual pages, and the copyright file and
# changelog in /usr/share/doc/updater. Its maintainer scripts
# (packaging/debian) tell systemd of the unit and restart, stop and forget the
# helper on upgrade, removal and purge, as Debian's own packages do.

set(UPDATER_PACKAGE_MAINTAINER "Norvale Updater Team <updater@norvale.invalid>" CACHE STRING
    "Maintainer field of the Debian package (and of its changelog)")

# The documentation a Debian package carries: the copyright file, the
# changelog and the manual pages, compressed as Debian wants them (gzip -9n:
# no name or time inside, so the same sources give the same bytes).
set(_updater_packaging "${PROJECT_SOURCE_DIR}/packaging")
set(_updater_docs "${CMAKE_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${_updater_docs}")
function(_updater_gzip source destination)
  configure_file("${source}" "${_updater_docs}/plain/${destination}" @ONLY)
  execute_process(COMMAND gzip -9nc "${_updater_docs}/plain/${destination}"
                  OUTPUT_FILE "${_updater_docs}/${destination}.gz" RESULT_VARIABLE _gzip_status)
  if(NOT _gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${destination}")
  endif()
endfunction()
_updater_gzip("${_updater_packaging}/debian/changelog.in" changelog)
foreach(_page updater.1 publish.1 updater-uninstall.1 UpdaterHelper.8)
  _updater_gzip("${_updater_packaging}/man/${_page}" "${_page}")
endforeach()
set(_updater_docdir "${CMAKE_INSTALL_DATAROOTDIR}/doc/updater")
install(FILES "${_updater_packaging}/debian/copyright" "${_updater_docs}/changelog.gz"
        DESTINATION "${_updater_docdir}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES "${_updater_docs}/publish.1.gz" "${_updater_docs}/updater-uninstall.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
if(TARGET updater)
  install(FILES "${_updater_docs}/updater.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
install(FILES "${_updater_docs}/UpdaterHelper.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME updater)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR Norvale)
set(CPACK_PACKAGE_CONTACT "${UPDATER_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Brings an installed product to its latest published release")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "The updater asks a resources server for a product's latest release,\n"
    "downloads and verifies its installer, has the privileged helper install\n"
    "the package, and relaunches the product, showing its progress in a small\n"
    "window. With publish, which writes a release's static resources tree, and\n"
    "the helper's systemd unit (updater-helper.service, not enabled).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Release builds carry debug information; the package does not need it.
set(CPACK_STRIP_FILES TRUE)

# updater_VERSION_ARCH.deb, as Debian names packages.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The shared libraries the programs link (POCO, Boost, OpenSSL, the X and
# image libraries of the window, ...) are found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What it cannot see: the programs the stand-ins run (mount(8) for loop mounts
# as root, squashfuse and fusermount3 for a user's mounts, tar and its gzip and
# xz for the packages), and the X libraries the window's JUCE opens at run
# time (dlopen).
# (tar and gzip are essential packages: always there, never named.)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "mount, squashfuse, fuse3, xz-utils")
if(TARGET updater)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libx11-6, libxext6, libxcursor1, libxinerama1, libxrandr2")
endif()
# Packages compressed otherwise, and the desktop's opener for a manual install
# (open hands the file to xdg-open unless the user named a handler).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bzip2, zstd, xdg-utils")
# Vendors make the disk images of their releases with mksquashfs.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "squashfs-tools")

# The helper's configuration is the administrator's: dpkg keeps their changes
# on upgrades and removal. (With the prefix /usr the install rules put it in
# /etc: helper/service/InstallService.cmake.)
set(_updater_conffiles "${CMAKE_BINARY_DIR}/debian/conffiles")
file(WRITE "${_updater_conffiles}" "/etc/default/updater-helper\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_updater_conffiles}" "${_updater_packaging}/debian/postinst"
    "${_updater_packaging}/debian/prerm" "${_updater_packaging}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
