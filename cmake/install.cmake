# Installation and packaging: the program, the library with its headers, its
# CMake package and pkg-config file, the man pages, the package's copyright
# and changelog; and the .deb that CPack builds from all of them.
# On a multiarch system the library, its CMake package and walk.pc go to
# lib/<triplet>, where pkg-config (cross builds too) and CMake look first.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(walkDebRelease 1)

# The version is set here (the package's) and repeated in walker_version.hpp
# (WALKER_VERSION, for code built against the library), at the top of the
# package's changelog and in the man pages' headers. Configuring fails if
# any of them disagrees.
file(STRINGS "${PROJECT_SOURCE_DIR}/works/walk/walker_version.hpp" walkerVersionLine
     REGEX "^#define WALKER_VERSION ")
string(REGEX REPLACE "^#define WALKER_VERSION \"([^\"]*)\".*$" "\\1" walkerVersion "${walkerVersionLine}")
if(NOT walkerVersion STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "walker_version.hpp has WALKER_VERSION \"${walkerVersion}\", the project ${PROJECT_VERSION}")
endif()
file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/changelog" walkChangelogTop LIMIT_COUNT 1)
if(NOT walkChangelogTop MATCHES "^walk \\(([^)]*)\\) ")
  message(FATAL_ERROR "packaging/changelog does not start with an entry: ${walkChangelogTop}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL "${PROJECT_VERSION}-${walkDebRelease}")
  message(FATAL_ERROR "packaging/changelog is at ${CMAKE_MATCH_1}, the package at ${PROJECT_VERSION}-${walkDebRelease}")
endif()
foreach(page man/walk.1 man/walk-list.1 man/walker.3)
  file(STRINGS "${PROJECT_SOURCE_DIR}/${page}" walkManHeader REGEX "^\\.TH ")
  string(FIND "${walkManHeader}" " \"walk ${PROJECT_VERSION}\" " at)
  if(at LESS 0)
    message(FATAL_ERROR "${page} is not headed for walk ${PROJECT_VERSION}: ${walkManHeader}")
  endif()
endforeach()
file(STRINGS "${PROJECT_SOURCE_DIR}/man/walker.3" walkManVersion REGEX "WALKER_VERSION")
string(FIND "${walkManVersion}" "WALKER_VERSION \\(dq${PROJECT_VERSION}\\(dq" at)
if(at LESS 0)
  message(FATAL_ERROR "man/walker.3 shows another WALKER_VERSION: ${walkManVersion}")
endif()

# Headers go to include/walk; both <walk/walker.hpp> and "walker.hpp" (with
# include/walk on the path, as the imported target and walk.pc set) work.
set(walkIncludeDir "${CMAKE_INSTALL_INCLUDEDIR}/walk")
set(walkCMakeDir "${CMAKE_INSTALL_LIBDIR}/cmake/walk")

# The headers are named relative to the library's own folder; installing
# from here needs them absolute.
get_target_property(walkHeaders walklib PUBLIC_HEADER)
get_target_property(walkSourceDir walklib SOURCE_DIR)
list(TRANSFORM walkHeaders PREPEND "${walkSourceDir}/")
set_target_properties(walklib PROPERTIES PUBLIC_HEADER "${walkHeaders}")

install(TARGETS walk RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(TARGETS walk-list RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT program)
install(TARGETS walklib EXPORT walkTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  PUBLIC_HEADER DESTINATION "${walkIncludeDir}"
  INCLUDES DESTINATION "${walkIncludeDir}")

# find_package(walk CONFIG) -> walk::walk.
install(EXPORT walkTargets NAMESPACE walk:: FILE walkTargets.cmake DESTINATION "${walkCMakeDir}")
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/walkConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/walkConfig.cmake" INSTALL_DESTINATION "${walkCMakeDir}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/walkConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/walkConfig.cmake" "${PROJECT_BINARY_DIR}/walkConfigVersion.cmake"
  DESTINATION "${walkCMakeDir}")

# walk.pc names the prefix the files are installed under, which is known
# only at install time (cmake --install --prefix, or CPack's /usr).
set(walkPcPrefix "@walkPcPrefix@")  # kept for the install-time pass
configure_file("${PROJECT_SOURCE_DIR}/cmake/walk.pc.in" "${PROJECT_BINARY_DIR}/walk.pc.in" @ONLY)
install(CODE "
  set(walkPcPrefix \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/walk.pc.in\" \"${PROJECT_BINARY_DIR}/walk.pc\" @ONLY)")
install(FILES "${PROJECT_BINARY_DIR}/walk.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# Man pages and the changelog, compressed the way Debian expects (gzip -9n:
# no name or time stamp, so the package is reproducible).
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
install(FILES "${PROJECT_BINARY_DIR}/gz/walk.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${PROJECT_BINARY_DIR}/gz/walk-list.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
  COMPONENT program)
install(FILES "${PROJECT_BINARY_DIR}/gz/walker.3.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man3")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES "${PROJECT_BINARY_DIR}/gz/changelog.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
  RENAME changelog.Debian.gz)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/walk.lintian-overrides"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" RENAME walk)

# The .deb: cpack -G DEB in the release build (scripts/package.sh).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME walk)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The walk developers")
set(CPACK_PACKAGE_CONTACT "The walk developers <walk@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "read-only, depth-first metadata walk of /etc")
set(CPACK_PACKAGE_DESCRIPTION "walk walks the directory tree under /etc and does nothing else: it reads
every directory's names and takes every entry's metadata, without following
symbolic links, in a fixed depth-first order, and discards it all. It takes
no arguments, prints nothing and exits with status 0. It serves as a precise,
read-only file-system metadata workload for tracers and sandboxes.

The package also holds the walk library (a static archive, its C++20 headers,
a CMake package and a pkg-config file) for embedding the same walk, with a
visitor of one's own, in other programs.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/strip-notes.cmake")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${walkDebRelease}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The program is linked statically and the library is a static archive:
# nothing is needed at run time.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
include(CPack)
