# The packaged shell's layout beside its executable, read from the one table
# the packaging tools read too (tools/package/layout.json), so that the shell
# looks for its files where the package puts them.
#
# Sets KORVALIN_LAYOUT_<KEY> for each place the shell itself looks up
# (BUNDLE, PYTHON_HOME, ICONS, CA_BUNDLE): a path relative to the
# executable's folder, with "/" between its parts.

set(KORVALIN_LAYOUT_FILE ${CMAKE_SOURCE_DIR}/tools/package/layout.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KORVALIN_LAYOUT_FILE}")
file(READ "${KORVALIN_LAYOUT_FILE}" _layout)

# The values end up inside C++ string literals and are joined to the
# executable's folder: plain relative parts only, none of them "." or "..".
foreach(_key bundle python_home icons ca_bundle)
  string(JSON _value ERROR_VARIABLE _error GET "${_layout}" ${_key})
  if(_error OR NOT _value MATCHES "^[A-Za-z0-9_][A-Za-z0-9._-]*(/[A-Za-z0-9_][A-Za-z0-9._-]*)*$")
    message(FATAL_ERROR "${KORVALIN_LAYOUT_FILE}: \"${_key}\" must be a relative path of plain "
                        "names (letters, digits, '.', '_', '-') joined by '/'")
  endif()
  string(TOUPPER "${_key}" _name)
  set(KORVALIN_LAYOUT_${_name} "${_value}")
endforeach()
