# Read by CPack once per generator: Debian's own files (changelog.Debian.gz,
# the lintian overrides, the copyright under the -dev package's name) go into
# .deb packages only.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  list(REMOVE_ITEM CPACK_COMPONENTS_ALL programDebian libraryDebian)
endif()
