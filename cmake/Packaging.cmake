# The Debian package: `cpack -G DEB` in the build folder (or the `package`
# target) makes updater_VERSION_ARCH.deb from the install rules, installed
# under /usr: the programs in /usr/bin, the stand-ins and the helper in
# /usr/libexec/updater, the helper's unit in /lib/systemd/system (installed,
# not enabled: the package has no maintainer scripts), its configuration
# /etc/default/updater-helper (a conffile) and the key folder /etc/updater/keys.

set(UPDATER_PACKAGE_MAINTAINER "Updater maintainers <updater@example.com>" CACHE STRING
    "Maintainer field of the Debian package")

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
set(CPACK_DEBIAN_PACKAGE_DEPENDS "mount, squashfuse, fuse3, tar, gzip, xz-utils")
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
# /etc: standins/service/InstallService.cmake.)
set(_updater_conffiles "${CMAKE_BINARY_DIR}/debian/conffiles")
file(WRITE "${_updater_conffiles}" "/etc/default/updater-helper\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_updater_conffiles}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
