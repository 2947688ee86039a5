# The application the shell is built for, read from one file (KORVALIN_APPLICATION,
# by default application.json at the top of the source tree). The shell's
# constants (id, name, data folder), the trusted root key, the default update
# server and the development run's built-in bundle come from it here; the
# packaging tools read the same file (package.env names it). Paths in the file
# are relative to the file's own folder.
#
# Sets KORVALIN_APP_ID, KORVALIN_APP_NAME, KORVALIN_APP_DATA_FOLDER,
# KORVALIN_APP_BUNDLE (absolute), KORVALIN_PUBLIC_KEY and KORVALIN_DEFAULT_SERVER.

set(KORVALIN_APPLICATION ${CMAKE_SOURCE_DIR}/application.json CACHE FILEPATH
    "The application's identity: id, name, data folder, icon, built-in bundle, update server, root key")
get_filename_component(KORVALIN_APPLICATION "${KORVALIN_APPLICATION}" ABSOLUTE)
if(NOT EXISTS "${KORVALIN_APPLICATION}")
  message(FATAL_ERROR "no application file: ${KORVALIN_APPLICATION}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KORVALIN_APPLICATION}")
file(READ "${KORVALIN_APPLICATION}" _app)
get_filename_component(_app_dir "${KORVALIN_APPLICATION}" DIRECTORY)

# Reads one string field and refuses it unless it matches PATTERN. The values
# end up inside C++ string literals and desktop files, hence no quotes,
# backslashes or line breaks anywhere.
function(_korvalin_app_field out pattern what)
  string(JSON value ERROR_VARIABLE error GET "${_app}" ${ARGN})
  if(error OR NOT value MATCHES "${pattern}" OR value MATCHES "[\"\\\\\n\r\t]")
    string(REPLACE ";" "." field "${ARGN}")
    message(FATAL_ERROR "${KORVALIN_APPLICATION}: \"${field}\" must be ${what}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

_korvalin_app_field(KORVALIN_APP_ID "^[A-Za-z][A-Za-z0-9_]*(\\.[A-Za-z][A-Za-z0-9_-]*)+$"
                    "a reverse domain name such as com.example.MyApp" id)
_korvalin_app_field(KORVALIN_APP_NAME "^[^ ].*$" "a name that does not start with a space" name)
_korvalin_app_field(KORVALIN_APP_DATA_FOLDER "^[A-Za-z0-9][A-Za-z0-9._-]*$"
                    "one plain folder name (letters, digits, '.', '_', '-')" data_folder)
_korvalin_app_field(_bundle_folder "^[^/].*$" "a folder relative to the application file" bundle folder)
_korvalin_app_field(KORVALIN_DEFAULT_SERVER "^https://[A-Za-z0-9.-]+(:[0-9]+)?$"
                    "https:// and a host, with no path" update_server)
_korvalin_app_field(KORVALIN_PUBLIC_KEY "^[A-Za-z0-9+/]+=$"
                    "the 44-character base64 root public key" root_public_key)
string(LENGTH "${KORVALIN_PUBLIC_KEY}" _key_length)
if(NOT _key_length EQUAL 44)
  message(FATAL_ERROR "${KORVALIN_APPLICATION}: \"root_public_key\" must be the 44-character base64 root public key")
endif()
get_filename_component(KORVALIN_APP_BUNDLE "${_bundle_folder}" ABSOLUTE BASE_DIR "${_app_dir}")
if(NOT EXISTS "${KORVALIN_APP_BUNDLE}/client/version.py")
  message(FATAL_ERROR "${KORVALIN_APPLICATION}: the bundle folder ${KORVALIN_APP_BUNDLE} has no client/version.py")
endif()
