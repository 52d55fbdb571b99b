# Install rules and the Debian package.
#
#   cmake --install build [--prefix /usr]      the files below, under the prefix
#   cpack --config build/CPackConfig.cmake     ombrix-agent_<version>_<arch>.deb
#
# scripts/package.sh builds the package the supported way (Release, prefix
# /usr, the distribution's hardening flags, lintian).
include(GNUInstallDirs)

set(OMBRIX_PACKAGE_MAINTAINER "ombrix-agent maintainers <maintainers@ombrix.example>" CACHE STRING
    "Maintainer field of the Debian package")

set(_pkg_dir ${PROJECT_SOURCE_DIR}/packaging)
set(_doc_dir ${CMAKE_INSTALL_DOCDIR})  # share/doc/ombrix-agent

# Man pages and the changelog are shipped compressed, byte-for-byte the same
# on every build (gzip -n leaves out the name and the time stamp).
find_program(OMBRIX_GZIP gzip REQUIRED)
set(_compressed)
foreach(src man/ombrix-agent.8 man/ombrix-cmd.1 debian/changelog)
  get_filename_component(_name ${src} NAME)
  set(_out ${CMAKE_BINARY_DIR}/packaging/${_name}.gz)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND ${OMBRIX_GZIP} -9 -n -c ${_pkg_dir}/${src} > ${_out}
    DEPENDS ${_pkg_dir}/${src}
    COMMENT "Compressing ${src}"
    VERBATIM)
  list(APPEND _compressed ${_out})
endforeach()
add_custom_target(ombrix_packaging_files ALL DEPENDS ${_compressed})

install(TARGETS ombrix-agent ombrix-cmd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/ombrix-agent.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_BINARY_DIR}/packaging/ombrix-cmd.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The documents keep the source tree's layout below the documentation
# directory, so that the paths they give one another (docs/security.md, the
# bootstrap help's docs/project/ROADMAP.md) hold there too. The README is
# the operator's, not the developer's of the source tree.
install(FILES ${_pkg_dir}/README.md ${_pkg_dir}/debian/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${_doc_dir})
install(FILES docs/configuration.md docs/protocol.md docs/operations.md docs/security.md
        DESTINATION ${_doc_dir}/docs)
install(FILES docs/project/ROADMAP.md DESTINATION ${_doc_dir}/docs/project)
install(FILES docs/images/fleet-1000.png DESTINATION ${_doc_dir}/docs/images)
# Completion is optional in the tree: installed whenever the file is there.
if(EXISTS ${_pkg_dir}/bash-completion/ombrix-agent)
  install(FILES ${_pkg_dir}/bash-completion/ombrix-agent
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()
# The unit's read-write log directory (/var/log/ombrix-agent under the /usr
# prefix). The agent logs to standard output; systemd will not start a unit
# whose ReadWritePaths= entry is missing, so the package provides it, with
# the usual mode of a package's directory (it holds nothing of the agent's).
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/ombrix-agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ombrix-agent)
set(CPACK_PACKAGE_VERSION ${OMBRIX_VERSION})
set(CPACK_PACKAGE_CONTACT ${OMBRIX_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "node agent of the Ombrix control plane")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${OMBRIX_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The Depends line comes from the libraries the binaries link (dpkg-shlibdeps),
# plus newt, which the bootstrap wizard loads at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libnewt0.52")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "One copy runs on every managed Linux host. It joins a cluster over a NATS
broker, runs HMAC-signed commands from the control plane as child processes
(no shell, time limit, two-stage kill, capped output) and publishes
heartbeats and host metadata.
.
The same program prepares a host (ombrix-agent bootstrap) and manages its
systemd unit (ombrix-agent service). The package also ships ombrix-cmd, the
operator's client that signs a command and prints the agent's answer.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pkg_dir}/debian/postinst ${_pkg_dir}/debian/prerm ${_pkg_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake)
include(CPack)
