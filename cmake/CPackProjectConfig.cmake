# Read by cpack before it builds the package: a Debian package lives below
# /usr (its log directory, the unit's default binary path and the manual
# pages all assume it).
if(NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The package installs below /usr, this build below \"${CPACK_PACKAGING_INSTALL_PREFIX}\": "
                      "configure with -DCMAKE_INSTALL_PREFIX=/usr, as scripts/package.sh does")
endif()
