# The Debian package (make deb): the program under /opt/velmor with its link
# made by postinst, the unit, the polkit rule, a commented example
# configuration, the front-end and the documentation. The service user and
# the configuration are made by packaging/debian/postinst.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)  # "make deb" builds only the program

set(VELMOR_FRONTEND_DIR "${PROJECT_SOURCE_DIR}/build/web/static" CACHE PATH
    "Operator page for the package, as scripts/web.sh builds it")
set(VELMOR_DOCS_DIR "${PROJECT_SOURCE_DIR}/build/web/swagger" CACHE PATH
    "API documentation for the package, as scripts/web.sh builds it")

if(TARGET velmorapi)
  install(PROGRAMS $<TARGET_FILE:velmorapi> DESTINATION opt/velmor RENAME velmorapi-v${PROJECT_VERSION})
endif()
install(FILES packaging/velmorapi.service DESTINATION lib/systemd/system)
install(FILES packaging/velmorapi.rules DESTINATION usr/share/polkit-1/rules.d)
install(FILES packaging/velmorapi.toml.example README.md DESTINATION usr/share/doc/velmorapi)
foreach(tree IN ITEMS frontend docs)
  set(src "${VELMOR_FRONTEND_DIR}")
  if(tree STREQUAL "docs")
    set(src "${VELMOR_DOCS_DIR}")
  endif()
  if(IS_DIRECTORY "${src}")
    install(DIRECTORY "${src}/" DESTINATION opt/velmor/${tree})
  else()
    install(DIRECTORY DESTINATION opt/velmor/${tree})
  endif()
endforeach()

foreach(script IN ITEMS postinst prerm postrm)
  configure_file(packaging/debian/${script} ${PROJECT_BINARY_DIR}/debian/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND VELMOR_DEB_SCRIPTS ${PROJECT_BINARY_DIR}/debian/${script})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmorapi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Supervision of security detectors on RS-485 rings")
set(CPACK_PACKAGE_CONTACT "velmorapi maintainers <velmorapi@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, systemd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "postgresql, polkitd, lm-sensors, procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${VELMOR_DEB_SCRIPTS}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
