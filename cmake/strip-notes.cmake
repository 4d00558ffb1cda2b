# Run by CPack after staging the packages' files: drops the .comment and
# .note sections (compiler identification only) from the programs and the
# archive, as Debian's own packaging does.
file(GLOB_RECURSE walkStaged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
set(walkObjects "${walkStaged}")
list(FILTER walkObjects INCLUDE REGEX "/usr/bin/[^/]+$|/libwalk\\.a$")
foreach(object IN LISTS walkObjects)
  # --strip-debug: an archive must keep its symbols; the program has none left.
  execute_process(COMMAND strip --strip-debug --enable-deterministic-archives
    --remove-section=.comment --remove-section=.note "${object}"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
if(NOT walkObjects MATCHES "/usr/bin/walk(;|$)" OR NOT walkObjects MATCHES "/libwalk\\.a(;|$)")
  message(FATAL_ERROR "no program or no archive under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}: ${walkObjects}")
endif()
