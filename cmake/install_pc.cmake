# Run at install time: writes vorla.pc for the prefix being installed to
# (CMAKE_INSTALL_PREFIX as cmake --install sets it, under DESTDIR).
configure_file("${VORLA_PC_IN}"
  "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/vorla.pc" @ONLY)
