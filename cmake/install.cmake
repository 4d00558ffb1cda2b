# Installation and packaging: the program, the library with its headers, its
# CMake package and pkg-config file, the man pages; and the two .deb packages
# that CPack builds from them.
#
# Install components, each a part of one package:
#   program        bin/walk and bin/walk-list, their pages, walk-list's shell
#                  completion, the copyright
#   library        the archive, the headers, the CMake package, walk.pc, walker(3)
#   programDebian  walk's changelog.Debian.gz and lintian overrides
#   libraryDebian  libwalk-dev's copyright and changelog.Debian.gz
# The two Debian ones are excluded from a plain install (cmake --install
# without --component): only the .deb generator asks for them.
#
# On a multiarch system the library, its CMake package and walk.pc go to
# lib/<triplet>, where pkg-config (cross builds too) and CMake look first.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Headers go to include/walk; both <walk/walker.hpp> and "walker.hpp" work,
# since the imported target and walk.pc put include and include/walk on the
# include path.
set(walkIncludeDir "${CMAKE_INSTALL_INCLUDEDIR}/walk")
set(walkCMakeDir "${CMAKE_INSTALL_LIBDIR}/cmake/walk")
set(walkDocDir "${CMAKE_INSTALL_DATADIR}/doc")

# The headers are named relative to the library's own folder; installing
# from here needs them absolute.
get_target_property(walkHeaders walklib PUBLIC_HEADER)
get_target_property(walkSourceDir walklib SOURCE_DIR)
list(TRANSFORM walkHeaders PREPEND "${walkSourceDir}/")
set_target_properties(walklib PROPERTIES PUBLIC_HEADER "${walkHeaders}")

install(TARGETS walk RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT program)
install(TARGETS walk-list RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT program)
# walk-list's completion, where Debian's bash-completion, zsh and fish look
# for a package's own.
set(walkListCompletions "${PROJECT_SOURCE_DIR}/works/walk-list/completions")
install(FILES "${walkListCompletions}/walk-list.bash"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" RENAME walk-list COMPONENT program)
install(FILES "${walkListCompletions}/_walk-list"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions" COMPONENT program)
install(FILES "${walkListCompletions}/walk-list.fish"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d" COMPONENT program)
install(TARGETS walklib EXPORT walkTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT library
  PUBLIC_HEADER DESTINATION "${walkIncludeDir}" COMPONENT library
  INCLUDES DESTINATION "${walkIncludeDir}")

# find_package(walk CONFIG) -> walk::walk.
install(EXPORT walkTargets NAMESPACE walk:: FILE walkTargets.cmake DESTINATION "${walkCMakeDir}"
  COMPONENT library)
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/walkConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/walkConfig.cmake" INSTALL_DESTINATION "${walkCMakeDir}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/walkConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/walkConfig.cmake" "${PROJECT_BINARY_DIR}/walkConfigVersion.cmake"
  DESTINATION "${walkCMakeDir}" COMPONENT library)

# walk.pc names the prefix the files are installed under, which is known
# only at install time (cmake --install --prefix, or CPack's /usr).
set(walkPcPrefix "@walkPcPrefix@")  # kept for the install-time pass
configure_file("${PROJECT_SOURCE_DIR}/cmake/walk.pc.in" "${PROJECT_BINARY_DIR}/walk.pc.in" @ONLY)
install(CODE "
  set(walkPcPrefix \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/walk.pc.in\" \"${PROJECT_BINARY_DIR}/walk.pc\" @ONLY)"
  COMPONENT library)
install(FILES "${PROJECT_BINARY_DIR}/walk.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
  COMPONENT library)

# Man pages and the changelog, compressed the way Debian expects (gzip -9n:
# no name or time stamp, so the packages are reproducible).
set(walkGzipped)
foreach(src man/walk.1 man/walk-list.1 man/walker.3 packaging/changelog)
  get_filename_component(name "${src}" NAME)
  set(out "${PROJECT_BINARY_DIR}/gz/${name}")
  add_custom_command(OUTPUT "${out}.gz"
    COMMAND "${CMAKE_COMMAND}" -E copy "${PROJECT_SOURCE_DIR}/${src}" "${out}"
    COMMAND gzip -9nf "${out}"
    DEPENDS "${PROJECT_SOURCE_DIR}/${src}"
    COMMENT "Compressing ${src}")
  list(APPEND walkGzipped "${out}.gz")
endforeach()
add_custom_target(walkDocs ALL DEPENDS ${walkGzipped})
install(FILES "${PROJECT_BINARY_DIR}/gz/walk.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
  COMPONENT program)
install(FILES "${PROJECT_BINARY_DIR}/gz/walk-list.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
  COMPONENT program)
install(FILES "${PROJECT_BINARY_DIR}/gz/walker.3.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man3"
  COMPONENT library)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" DESTINATION "${walkDocDir}/walk"
  COMPONENT program)

# Debian's own files, one set per package: /usr/share/doc/<package> with the
# copyright and changelog.Debian.gz, and walk's lintian overrides.
install(FILES "${PROJECT_BINARY_DIR}/gz/changelog.gz" DESTINATION "${walkDocDir}/walk"
  RENAME changelog.Debian.gz COMPONENT programDebian EXCLUDE_FROM_ALL)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/walk.lintian-overrides"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" RENAME walk
  COMPONENT programDebian EXCLUDE_FROM_ALL)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" DESTINATION "${walkDocDir}/libwalk-dev"
  COMPONENT libraryDebian EXCLUDE_FROM_ALL)
install(FILES "${PROJECT_BINARY_DIR}/gz/changelog.gz" DESTINATION "${walkDocDir}/libwalk-dev"
  RENAME changelog.Debian.gz COMPONENT libraryDebian EXCLUDE_FROM_ALL)

# The .deb packages: cpack -G DEB in the release build (scripts/package.sh)
# writes walk_<version>-1_<arch>.deb and libwalk-dev_<version>-1_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME walk)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The walk developers")
set(CPACK_PACKAGE_CONTACT "The walk developers <walk@example.org>")
# Each package's description starts with its own summary line; a shared
# summary would be put before both.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/strip-notes.cmake")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/cpack-project.cmake")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# One package per group of components.
set(CPACK_COMPONENTS_ALL program programDebian library libraryDebian)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${walkDebRelease}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The program is linked statically and the library is a static archive:
# neither package needs anything at run time, nor the other package.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")

set(CPACK_DEBIAN_WALK_PACKAGE_NAME walk)
set(CPACK_DEBIAN_WALK_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_WALK_DESCRIPTION "read-only, depth-first metadata walk of /etc
walk walks the directory tree under /etc and does nothing else: it reads
every directory's names and takes every entry's metadata, without following
symbolic links, in a fixed depth-first order, and discards it all. It takes
no arguments, prints nothing and exits with status 0. It serves as a precise,
read-only file-system metadata workload for tracers and sandboxes.
.
The package also holds walk-list, a lister built on the same walk: it lists
directory trees as find's -printf '%d %y %p' does, or in any of find's
-printf formats, with the entries of each directory in byte order of their
names, so that equal trees give equal listings; optionally on several
threads, with the same output. Completion for bash, zsh and fish is
included.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libwalk-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# Up to 0.1.0-1 the walk package held the headers and the archive: they
# moved here in 1.0.0-1, the split.
set(CPACK_DEBIAN_DEV_PACKAGE_BREAKS "walk (<< 1.0.0-1)")
set(CPACK_DEBIAN_DEV_PACKAGE_REPLACES "walk (<< 1.0.0-1)")
set(CPACK_DEBIAN_DEV_DESCRIPTION "read-only, depth-first directory-tree walk for C++20
The walk library walks a directory tree with a visitor of one's own: every
entry once, depth first, each directory before its contents, the entries of
a directory in ascending byte order of their names, without following
symbolic links and with at most one directory open at a time. Failures are
handed to the visitor as values.
.
This package holds the static archive, the C++20 headers, a CMake package
(find_package(walk)), a pkg-config file and the walker(3) manual page.")

include(CPack)
cpack_add_component_group(walk)
cpack_add_component_group(dev)
cpack_add_component(program GROUP walk)
cpack_add_component(programDebian GROUP walk)
cpack_add_component(library GROUP dev)
cpack_add_component(libraryDebian GROUP dev)
