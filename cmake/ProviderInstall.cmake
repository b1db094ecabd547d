# Installing the tunnel provider so a desktop user's application can start it: the crypto
# module beside it, an absolute library path (a process with file capabilities runs in secure
# mode, where the loader ignores $ORIGIN), and the file capabilities CAP_NET_ADMIN (TUN device,
# addresses, routes) and CAP_NET_RAW (the heartbeat's raw socket), given with setcap.
# Included at the end of the top-level CMakeLists.txt, so every target exists and these
# install steps run after the provider itself is installed.
option(KOVA_PROVIDER_SETCAP "Give the installed ZarvoPacketTunnel its file capabilities (needs root)" ON)

if(TARGET ZarvoPacketTunnel AND TARGET qvcrypto)
  install(TARGETS qvcrypto LIBRARY DESTINATION lib)
  # The library path is written for the prefix given at install time (cmake --install
  # --prefix ...): the configured one, padded so the installed copy can take a longer one.
  string(REPEAT "/kova-library-path-reserve" 8 _pad)
  set(_rpath "${CMAKE_INSTALL_PREFIX}/lib:${_pad}")
  set_target_properties(ZarvoPacketTunnel PROPERTIES INSTALL_RPATH "${_rpath}")
  find_program(KOVA_SETCAP_PROGRAM setcap PATHS /usr/sbin /sbin)
  install(CODE "
    file(RPATH_CHANGE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/ZarvoPacketTunnel\"
         OLD_RPATH \"${_rpath}\" NEW_RPATH \"\${CMAKE_INSTALL_PREFIX}/lib\")
  ")
  if(KOVA_PROVIDER_SETCAP AND NOT KOVA_SETCAP_PROGRAM)
    install(CODE "message(FATAL_ERROR \"setcap not found (Debian package libcap2-bin): it gives ZarvoPacketTunnel its capabilities\")")
  elseif(KOVA_PROVIDER_SETCAP)
    install(CODE "
      set(_provider \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/ZarvoPacketTunnel\")
      execute_process(COMMAND \"${KOVA_SETCAP_PROGRAM}\" cap_net_admin,cap_net_raw+ep \"\${_provider}\"
                      RESULT_VARIABLE _rc ERROR_VARIABLE _err)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR \"setcap cap_net_admin,cap_net_raw+ep on \${_provider} failed: \${_err}\"
                            \"Installing the provider needs root and a file system with extended attributes; \"
                            \"configure with -DKOVA_PROVIDER_SETCAP=OFF to install it without its capabilities.\")
      endif()
      message(STATUS \"Capabilities cap_net_admin,cap_net_raw+ep: \${_provider}\")
    ")
  endif()
endif()
