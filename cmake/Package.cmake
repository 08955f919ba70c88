# The Debian package (make deb): the program under /opt/velmor with its link
# made by postinst, the unit, the polkit rule, the configuration template, the
# operator page and the API documentation. The service user and the
# configuration are made by packaging/debian/postinst.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)  # "make deb" builds only the program

set(VELMOR_WEB_DIR "${PROJECT_SOURCE_DIR}/build/web" CACHE PATH
    "Operator page (static/) and API documentation (swagger/) as scripts/web.sh builds them")

# First, so that a package without its page stops before anything is copied.
install(CODE "set(VELMOR_WEB_DIR \"${VELMOR_WEB_DIR}\")")
install(SCRIPT cmake/InstallWeb.cmake)

if(TARGET velmorapi)
  set(program opt/velmor/velmorapi-v${PROJECT_VERSION})
  install(PROGRAMS $<TARGET_FILE:velmorapi> DESTINATION opt/velmor RENAME velmorapi-v${PROJECT_VERSION})
  # Unlike install(TARGETS), install(PROGRAMS) is never stripped; the debug
  # information stays in the build tree.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${program}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endif()
install(FILES packaging/velmorapi.service packaging/velmorapi-unit.path packaging/velmorapi-unit.service
        DESTINATION lib/systemd/system)
# The root step that installs a unit staged by a self-update (velmorapi-unit.path).
install(PROGRAMS packaging/velmorapi-unit-install DESTINATION usr/lib/velmorapi)
install(FILES packaging/velmorapi.rules DESTINATION usr/share/polkit-1/rules.d)
# postinst's template: outside /usr/share/doc, which many hosts leave out.
install(FILES packaging/velmorapi.toml.example DESTINATION usr/share/velmorapi)
install(FILES README.md DESTINATION usr/share/doc/velmorapi)
install(FILES packaging/debian/lintian-overrides DESTINATION usr/share/lintian/overrides RENAME velmorapi)

foreach(script IN ITEMS postinst prerm postrm)
  configure_file(packaging/debian/${script} ${PROJECT_BINARY_DIR}/debian/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND VELMOR_DEB_SCRIPTS ${PROJECT_BINARY_DIR}/debian/${script})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmorapi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "supervision of security detectors on RS-485 rings")
set(CPACK_PACKAGE_DESCRIPTION "velmorapi polls security detectors on RS-485 rings, stores their
events in PostgreSQL and serves a REST API, live WebSocket streams and an
operator page.")
set(CPACK_PACKAGE_CONTACT "velmorapi maintainers <velmorapi@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# lm-sensors: the system information reads the temperatures through "sensors".
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, lm-sensors, systemd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "postgresql, polkitd, procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${VELMOR_DEB_SCRIPTS}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
