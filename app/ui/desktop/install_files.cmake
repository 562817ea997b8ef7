# Run by `cmake --install`: writes the desktop entry and the udev rule for the
# prefix being installed to (CMAKE_INSTALL_PREFIX there) and installs them.

# One Exec argument: plain when it holds only safe characters, else quoted
# with the reserved characters escaped, then the file's own backslash escape.
function(rovuzo_exec_argument path out)
  if(path MATCHES "^[A-Za-z0-9/._+-]+$")
    set(${out} "${path}" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "\\" "\\\\" q "${path}")
  string(REPLACE "\"" "\\\"" q "${q}")
  string(REPLACE "`" "\\`" q "${q}")
  string(REPLACE "$" "\\$" q "${q}")
  string(REPLACE "%" "%%" q "${q}")
  string(REPLACE "\\" "\\\\" q "\"${q}\"")
  set(${out} "${q}" PARENT_SCOPE)
endfunction()

set(_prefix "${CMAKE_INSTALL_PREFIX}")
if(NOT IS_ABSOLUTE "${_prefix}")
  message(FATAL_ERROR "The install prefix must be an absolute path: ${_prefix}")
endif()
file(TO_CMAKE_PATH "${_prefix}" _prefix)
string(REGEX REPLACE "/+$" "" _prefix "${_prefix}")
if(_prefix MATCHES "[\n\r]")
  message(FATAL_ERROR "The install prefix holds a line break")
endif()

rovuzo_exec_argument("${_prefix}/bin/rovuzo" ROVUZO_DESKTOP_EXEC)
# Installs into other prefixes may run at the same time.
string(MD5 _staging "$ENV{DESTDIR}${_prefix}")
set(ROVUZO_STAGING "${ROVUZO_STAGING}/${_staging}")
file(MAKE_DIRECTORY "${ROVUZO_STAGING}")
configure_file("${ROVUZO_DESKTOP_SOURCE}" "${ROVUZO_STAGING}/rovuzo.desktop" @ONLY)

file(INSTALL "${ROVUZO_STAGING}/rovuzo.desktop" DESTINATION "${_prefix}/share/applications")

# The rule's PROGRAM is split at spaces and expands % and $.
if(_prefix MATCHES "[\" %$]")
  message(WARNING "The headset udev rule is not installed: udev cannot run a helper under ${_prefix}")
  return()
endif()
file(READ "${ROVUZO_UDEV_SOURCE}" _rule)
set(_manual "/usr/local/libexec/rovuzo-telephony-hid")
string(FIND "${_rule}" "PROGRAM=\"${_manual} " _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "${ROVUZO_UDEV_SOURCE} no longer runs ${_manual}")
endif()
string(REPLACE "PROGRAM=\"${_manual} " "PROGRAM=\"${_prefix}/lib/udev/rovuzo-telephony-hid " _rule "${_rule}")
file(WRITE "${ROVUZO_STAGING}/70-rovuzo-headsets.rules" "${_rule}")

file(INSTALL "${ROVUZO_STAGING}/70-rovuzo-headsets.rules" DESTINATION "${_prefix}/lib/udev/rules.d")
