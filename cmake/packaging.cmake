# Install rules and the Debian package (scripts/package_deb.sh runs it):
# the server as /usr/sbin/orvane-agent, agentctl, their man pages, a systemd
# unit that runs the server as a system user of its own in
# /var/lib/orvane-agent, and the configuration under /etc.
if(WIN32)
  return()
endif()

include(GNUInstallDirs)

# The package's version is the server's own version text, without its "v".
file(STRINGS "${PROJECT_SOURCE_DIR}/core/server_globals.cpp" orvane_build_line REGEX "build\\[\\] = ")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" orvane_version "${orvane_build_line}")
if(NOT orvane_version)
  message(FATAL_ERROR "no version text in core/server_globals.cpp")
endif()

set(orvane_packaging_dir "${PROJECT_SOURCE_DIR}/packaging")

# Debian wants man pages compressed, and reproducibly so (no name, no time).
set(orvane_man_pages "")
foreach(page orvane-agent.8 agentctl.1)
  add_custom_command(
    OUTPUT "${PROJECT_BINARY_DIR}/man/${page}.gz"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/man"
    COMMAND gzip -9n -c "${orvane_packaging_dir}/${page}" > "${PROJECT_BINARY_DIR}/man/${page}.gz"
    DEPENDS "${orvane_packaging_dir}/${page}"
    VERBATIM)
  list(APPEND orvane_man_pages "${PROJECT_BINARY_DIR}/man/${page}.gz")
endforeach()
add_custom_target(orvane_man_pages ALL DEPENDS ${orvane_man_pages})

install(PROGRAMS "$<TARGET_FILE:agent>" DESTINATION "${CMAKE_INSTALL_SBINDIR}" RENAME orvane-agent)
# Only files installed as targets are stripped by an install with stripping
# (the package's); the renamed server is stripped here.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\"
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/orvane-agent\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(TARGETS agentctl RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${PROJECT_BINARY_DIR}/man/orvane-agent.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES "${PROJECT_BINARY_DIR}/man/agentctl.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${orvane_packaging_dir}/orvane-agent.service" DESTINATION /lib/systemd/system)
# A commented configuration that publishes nothing; the working directory's
# orvane_agent.conf is a link to it (made by the package's postinst).
install(FILES "${orvane_packaging_dir}/orvane_agent.conf" DESTINATION /etc/orvane-agent)
# The commented policy example, which changes none of the defaults; linked
# into the working directory the same way.
install(FILES "${orvane_packaging_dir}/orvane_agent.policy" DESTINATION /etc/orvane-agent)
# The log's rotation, a conffile too.
install(FILES "${orvane_packaging_dir}/orvane-agent.logrotate" DESTINATION /etc/logrotate.d
        RENAME orvane-agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane-agent)
set(CPACK_PACKAGE_VERSION "${orvane_version}")
set(CPACK_PACKAGE_CONTACT "Agent Server maintainers <agent-server@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "publishes UCI chess engines to remote chess GUIs over TCP")
set(CPACK_PACKAGE_DESCRIPTION
    "Agent Server gives every configured engine a TCP port of its own and each client\n\
that connects an engine process of its own. A management port (53350) takes\n\
scan and query, which agentctl sends. The server runs as the systemd\n\
service orvane-agent, as the system user orvane-agent, in /var/lib/orvane-agent.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "stockfish, socat")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${orvane_packaging_dir}/debian/conffiles"
    "${orvane_packaging_dir}/debian/postinst"
    "${orvane_packaging_dir}/debian/prerm"
    "${orvane_packaging_dir}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
