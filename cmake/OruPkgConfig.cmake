# pkg-config files that find their prefix from where they lie (${pcfiledir}), so that an install
# moved with --prefix or DESTDIR still describes itself: oru_configure_pc(NAME) configures
# cmake/NAME.pc.in into the build and installs it in LIBDIR/pkgconfig. The template may use
# @ORU_PC_PREFIX@, @ORU_PC_LIBDIR@, @ORU_PC_INCLUDEDIR@ (the latter two relative to the prefix).
function(oru_configure_pc name)
  file(RELATIVE_PATH to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
  set(ORU_PC_PREFIX "\${pcfiledir}/${to_prefix}")
  file(RELATIVE_PATH ORU_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
  file(RELATIVE_PATH ORU_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${name}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
