# Installs the helper's systemd unit, its configuration file and the key
# folder. Run at install time (cmake --install, and CPack for the Debian
# package), because the paths written into the unit depend on the prefix being
# installed to, which is known only then. Expects UPDATER_SERVICE_SOURCE_DIR,
# UPDATER_LIBEXECDIR, UPDATER_STATE_DIR (the build's state folder, under
# which the helper keeps its work folder) and UPDATER_HELPER_SOCKET_DIR (the
# build's folder of the helper's socket) from the install rules.
#
# With the prefix /usr (the package) the configuration lives in /etc and the
# unit in /lib/systemd/system; with any other prefix both stay under it (as
# GNUInstallDirs places sysconfdir), e.g. /usr/local/etc and
# /usr/local/lib/systemd/system, which systemd also reads.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_sysconfdir "/etc")
  set(_unitdir "/lib/systemd/system")
else()
  set(_sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
  set(_unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
if(IS_ABSOLUTE "${UPDATER_LIBEXECDIR}")
  set(UPDATER_HELPER_DIR "${UPDATER_LIBEXECDIR}/updater")
else()
  set(UPDATER_HELPER_DIR "${CMAKE_INSTALL_PREFIX}/${UPDATER_LIBEXECDIR}/updater")
endif()
set(UPDATER_HELPER_DEFAULTS "${_sysconfdir}/default/updater-helper")
set(UPDATER_KEYS_DIR "${_sysconfdir}/updater/keys")
set(UPDATER_HELPER_CONF_DIR "${_sysconfdir}/updater/helper.conf.d")

# Writes a template, configured, to an absolute destination under DESTDIR and
# records it in the install manifest.
macro(_updater_install_configured template destination)
  message(STATUS "Installing: $ENV{DESTDIR}${destination}")
  configure_file("${UPDATER_SERVICE_SOURCE_DIR}/${template}" "$ENV{DESTDIR}${destination}" @ONLY)
  file(CHMOD "$ENV{DESTDIR}${destination}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}")
endmacro()

_updater_install_configured(updater-helper.service.in "${_unitdir}/updater-helper.service")
# The administrator's settings are kept when the project is installed again
# (the package's copy is a conffile, which dpkg keeps by itself).
if(EXISTS "$ENV{DESTDIR}${UPDATER_HELPER_DEFAULTS}")
  message(STATUS "Keeping: $ENV{DESTDIR}${UPDATER_HELPER_DEFAULTS} (the administrator's settings)")
else()
  _updater_install_configured(updater-helper.default.in "${UPDATER_HELPER_DEFAULTS}")
endif()

# Root's alone to write to: whoever can put a key or a drop-in here can have
# packages installed as root.
foreach(_dir "${_sysconfdir}/updater" "${UPDATER_KEYS_DIR}" "${UPDATER_HELPER_CONF_DIR}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${_dir}")
  file(CHMOD "$ENV{DESTDIR}${_dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
message(STATUS "Installing: $ENV{DESTDIR}${UPDATER_KEYS_DIR}")
message(STATUS "Installing: $ENV{DESTDIR}${UPDATER_HELPER_CONF_DIR}")

# The state folder, which the unit's sandbox leaves writable and therefore
# needs to exist before the helper starts (the helper alone would make it).
# Its place does not follow the prefix: an install that may not make it (an
# unprivileged one without DESTDIR) leaves it to the administrator.
if(NOT EXISTS "$ENV{DESTDIR}${UPDATER_STATE_DIR}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E make_directory "$ENV{DESTDIR}${UPDATER_STATE_DIR}"
                  RESULT_VARIABLE _made ERROR_QUIET)
  if(NOT _made EQUAL 0)
    message(WARNING "Cannot make the state folder $ENV{DESTDIR}${UPDATER_STATE_DIR}: make it (root's, 0755) "
                    "before the helper's unit starts")
    return()
  endif()
endif()
file(CHMOD "$ENV{DESTDIR}${UPDATER_STATE_DIR}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
message(STATUS "Installing: $ENV{DESTDIR}${UPDATER_STATE_DIR}")
