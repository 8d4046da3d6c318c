# Debian's hardening flags, as dpkg-buildflags gives them with hardening=+all:
# stack protector (strong), FORTIFY, relro and BIND_NOW; PIE is the
# compiler's default. Debian 12's dpkg does not add -fcf-protection, so it is
# added here. Read at configure time from the machine's own dpkg.
find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${DPKG_BUILDFLAGS} --get ${kind}
                  OUTPUT_VARIABLE flags_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS} ${flags_CPPFLAGS} ${flags_CXXFLAGS} -fcf-protection")
set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} ${flags_LDFLAGS}")
