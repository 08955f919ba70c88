# Installs the operator page and the API documentation that scripts/web.sh
# built. A package without them would serve an empty page, so installing
# stops instead. The environment's VELMOR_WEB_DIR overrides the configured one.
if(DEFINED ENV{VELMOR_WEB_DIR})
  set(VELMOR_WEB_DIR "$ENV{VELMOR_WEB_DIR}")
endif()
foreach(page IN ITEMS static/index.html swagger/docs/index.html)
  if(NOT EXISTS "${VELMOR_WEB_DIR}/${page}")
    message(FATAL_ERROR "No ${VELMOR_WEB_DIR}/${page}: build the operator page first (bash scripts/web.sh)")
  endif()
endforeach()
file(INSTALL "${VELMOR_WEB_DIR}/static/" DESTINATION "${CMAKE_INSTALL_PREFIX}/opt/velmor/frontend"
     PATTERN .source-hash EXCLUDE)
file(INSTALL "${VELMOR_WEB_DIR}/swagger/" DESTINATION "${CMAKE_INSTALL_PREFIX}/opt/velmor/docs")
