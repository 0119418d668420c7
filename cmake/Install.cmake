# What `cmake --install` puts where (under CMAKE_INSTALL_PREFIX), and the Debian package
# `cpack` makes of it:
#   bin/vezpack                    the packer
#   libexec/vez/vezsfx             the stub it puts in front by default (found relative to it)
#   libexec/vez/VEZSFX.EXE         the MS-DOS stub, when the build has one (--stub)
#   libexec/vez/vezsfx-win64.exe   the Windows stub, when the build has one (--stub)
#   share/man/man1/vezpack.1.gz, vezsfx.1.gz  the manual pages
include(GNUInstallDirs)
set(VEZ_STUB_DIR ${CMAKE_INSTALL_LIBEXECDIR}/vez)

install(TARGETS vezpack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${VEZ_STUB_PROGRAM} DESTINATION ${VEZ_STUB_DIR} RENAME vezsfx)
foreach(stub vezsfx_dos vezsfx_win)
  if(TARGET ${stub})
    install(PROGRAMS $<TARGET_PROPERTY:${stub},VEZ_PROGRAM> DESTINATION ${VEZ_STUB_DIR})
  endif()
endforeach()
# The manual pages go in compressed, as man and Debian's rules expect (gzip -n: the same bytes
# every time), or as they are where gzip is missing.
find_program(VEZ_GZIP gzip)
set(man_pages)
foreach(page vezpack.1 vezsfx.1)
  set(source ${PROJECT_SOURCE_DIR}/man/${page})
  if(VEZ_GZIP)
    set(packed ${PROJECT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${packed}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                       COMMAND ${VEZ_GZIP} -9 -n -c ${source} > ${packed}
                       DEPENDS ${source}
                       COMMENT "Manual page ${page}")
    list(APPEND man_pages ${packed})
  else()
    list(APPEND man_pages ${source})
  endif()
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vez)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_CONTACT "vez developers <vez@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-extracting archives: the vezpack packer and its stubs")
set(CPACK_PACKAGE_DESCRIPTION
    "vezpack packs files and directories into VEZ archives and self-extracting files, and\n lists and tests them; the stubs extract a self-extracting file when it is run.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES bin/vezpack)
# The packer's own libraries, as dpkg-shlibdeps finds them (the stubs are static).
find_program(VEZ_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VEZ_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
