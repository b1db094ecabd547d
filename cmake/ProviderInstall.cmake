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
    # Only the desktop user (or the group the install names) may execute the provider that
    # holds the capabilities: root owns it, that user's primary group (or
    # KOVA_PROVIDER_GROUP) runs it, nobody else. Given before setcap: chown clears capabilities.
    install(CODE [[
      set(_provider "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/ZarvoPacketTunnel")
      set(_group "$ENV{KOVA_PROVIDER_GROUP}")
      set(_user "$ENV{KOVA_DESKTOP_USER}")
      if(_group STREQUAL "" AND NOT _user STREQUAL "")
        execute_process(COMMAND id -gn "${_user}" OUTPUT_VARIABLE _group OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE _rc ERROR_QUIET)
        if(NOT _rc EQUAL 0)
          message(FATAL_ERROR "KOVA_DESKTOP_USER=${_user}: no such user")
        endif()
      endif()
      if(_group STREQUAL "")
        set(_group root)
        message(WARNING "Only root may run ${_provider}: name the desktop user (KOVA_DESKTOP_USER=<name>) "
                        "or a group (KOVA_PROVIDER_GROUP=<group>) whose members may run it")
      endif()
      execute_process(COMMAND chown "root:${_group}" "${_provider}" RESULT_VARIABLE _rc ERROR_VARIABLE _err)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "chown root:${_group} ${_provider} failed: ${_err}")
      endif()
      file(CHMOD "${_provider}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
      message(STATUS "Provider runs for group ${_group} only (root:${_group}, mode 0750): ${_provider}")
    ]])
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

# The key settings (key-material.conf, string_cipher.key) are read only from a file of the
# reading user or root that nobody else may read. The desktop user's provider runs with file
# capabilities but without root's right to read other users' files, so on a desktop the
# installed copies belong to that user: `KOVA_DESKTOP_USER=<name> cmake --install ...`.
install(CODE [[
  set(_user "$ENV{KOVA_DESKTOP_USER}")
  set(_settings "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/kova/key-material.conf"
                "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/kova/string_cipher.key")
  if(_user STREQUAL "")
    message(STATUS "Key settings stay with the installing user; KOVA_DESKTOP_USER=<name> hands them to the desktop user")
  else()
    execute_process(COMMAND id -u "${_user}" RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "KOVA_DESKTOP_USER=${_user}: no such user")
    endif()
    foreach(_file IN LISTS _settings)
      execute_process(COMMAND chown "${_user}:" "${_file}" RESULT_VARIABLE _rc ERROR_VARIABLE _err)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "chown ${_user} ${_file} failed: ${_err}")
      endif()
    endforeach()
    message(STATUS "Key settings owned by ${_user}: ${_settings}")
  endif()
  # The preshared keys and the profile's protected strings are opened with these keys; the
  # copies installed here are the project's, the same in every installation.
  message(WARNING "The installed key settings (share/kova/key-material.conf, share/kova/string_cipher.key) "
                  "are placeholders, the same in every installation: anyone holding a copy of a protected "
                  "value opens it with them. Put the site's own keys, shared with its gateways, in "
                  "/etc/Tarvena/key-material.conf and /etc/Tarvena/string_cipher.key (owned by the "
                  "desktop user, mode 0600).")
]])
