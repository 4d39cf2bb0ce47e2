# The Debian package hollowmark-server: the server, hm_admin once it exists, the
# migrations with their runner, a hardened systemd unit running as its own
# system user, and an example settings file. `./dev package` packs the release
# build; the package test packs the build it belongs to the same way.

set(HM_SERVICE_USER hollowmark)
set(HM_UNIT hollowmark-server.service)
set(HM_CONF_DIR /etc/hollowmark)
set(HM_STATE_DIR /var/lib/hollowmark)
set(HM_SERVER_PATH /usr/bin/hollowmark_server)
set(HM_SHARE_DIR share/hollowmark)

install(TARGETS hollowmark_server RUNTIME DESTINATION bin)
if(TARGET hm_admin)
  install(TARGETS hm_admin RUNTIME DESTINATION bin)
endif()
install(DIRECTORY migrations/ DESTINATION ${HM_SHARE_DIR}/migrations FILES_MATCHING PATTERN "*.sql")
install(PROGRAMS scripts/migrate DESTINATION ${HM_SHARE_DIR})

set(pkg_dir ${CMAKE_BINARY_DIR}/packaging)
configure_file(packaging/hollowmark-server.service.in ${pkg_dir}/${HM_UNIT} @ONLY)
install(FILES ${pkg_dir}/${HM_UNIT} DESTINATION lib/systemd/system)
# Secrets go in here: root and the service's group only (postinst sets the group).
install(FILES packaging/env DESTINATION ${HM_CONF_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)

set(control_extra)
foreach(f postinst prerm postrm conffiles)
  configure_file(packaging/debian/${f}.in ${pkg_dir}/debian/${f} @ONLY)
  list(APPEND control_extra ${pkg_dir}/debian/${f})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hollowmark-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Hollowmark developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Hollowmark team quest game server")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The back-end of Hollowmark, a team quest game: gRPC on port 8080 and\nREST/JSON on port 8090, with PostgreSQL for data.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from dpkg-shlibdeps; adduser for postinst, psql for migrate.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, postgresql-client")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${control_extra})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
