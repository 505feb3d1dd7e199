# Read by cpack before it writes a package. The .deb's Depends (libpq5 and the run-times, with
# their versions) come from dpkg-shlibdeps, and CPack needs file to find the binaries to give it.
# Without dpkg-shlibdeps CPack would only warn and write a package with no Depends at all, which
# installs where libpq5 is missing and then fails when Zabbix runs it: stop here instead.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(ZOR_FILE_PROGRAM file)
  find_program(ZOR_DPKG_SHLIBDEPS dpkg-shlibdeps)
  set(zor_missing "")
  if(NOT ZOR_FILE_PROGRAM)
    list(APPEND zor_missing file)
  endif()
  if(NOT ZOR_DPKG_SHLIBDEPS)
    list(APPEND zor_missing dpkg-dev)
  endif()
  if(zor_missing)
    list(JOIN zor_missing " " zor_missing_text)
    message(FATAL_ERROR "The .deb needs ${zor_missing_text} to find its Depends: "
                        "sudo apt-get install ${zor_missing_text}")
  endif()
endif()
