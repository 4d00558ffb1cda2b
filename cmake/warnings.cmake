# The project's warnings, set target by target: a directory-wide option
# would reach whatever else is added in walk's directories, and nothing of
# it may reach a build that embeds walk (the library's interface carries no
# compile options).
#
# walkWarnings() at the top of a CMakeLists.txt gives -Wall -Wextra
# -Wpedantic to every target that file defines, once the whole file has
# been read, so a target added anywhere in it has them too; targets of
# subdirectories or of projects fetched from it get none.
function(walkWarnings)
  cmake_language(DEFER CALL walkWarnDefinedTargets)
endfunction()

function(walkWarnDefinedTargets)
  get_directory_property(targets BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    endif()
  endforeach()
endfunction()
