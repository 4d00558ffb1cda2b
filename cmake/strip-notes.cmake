# Run by CPack after staging the package's files: drops the .comment and
# .note sections (compiler identification only) from the program and the
# archive, as Debian's own packaging does.
file(GLOB_RECURSE walkObjects
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/walk"
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/walk-list"
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/libwalk.a")
foreach(object IN LISTS walkObjects)
  # --strip-debug: an archive must keep its symbols; the program has none left.
  execute_process(COMMAND strip --strip-debug --enable-deterministic-archives
    --remove-section=.comment --remove-section=.note "${object}"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
if(NOT walkObjects)
  message(FATAL_ERROR "no program or archive under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
