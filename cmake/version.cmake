# The version is set once, as the project's VERSION (the package's), and
# repeated in walker_version.hpp (WALKER_VERSION, for code built against the
# library), at the top of the package's changelog and in the man pages'
# headers. Configuring fails if any of them disagrees, embedded or not.
set(walkDebRelease 1)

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
