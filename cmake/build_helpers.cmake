# Build helpers shared by the project's CMakeLists.
#
#   dz_warnings                   interface target: the warning flags (and
#                                 -Werror with DOZUDOVUR_WERROR) of the
#                                 project's own code
#   dz_link_warnings(DIR...)      links dz_warnings into every target built
#                                 in DIR and its sub-folders
#   add_subdirs([EXCEPT NAME...]) adds every sub-folder of the current one
#                                 that has a CMakeLists.txt, but those named

# Warnings belong to the project's own targets only: third-party code built
# as part of the tree (GoogleTest from source in a cross build) keeps its
# own flags.
add_library(dz_warnings INTERFACE)
target_compile_options(dz_warnings INTERFACE -Wall -Wextra $<$<BOOL:${DOZUDOVUR_WERROR}>:-Werror>)
# GCC's manual: sanitizers raise the rate of false -Wmaybe-uninitialized
# warnings (seen in libstdc++'s <regex> under ASan). The plain builds keep it.
if(NOT DOZUDOVUR_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(dz_warnings INTERFACE -Wno-maybe-uninitialized)
endif()

# Called once every folder is added, so that a target a folder gains later
# gets the warnings without a line of its own. Folders outside the project's
# source tree (GoogleTest's) are left alone.
function(dz_link_warnings)
  foreach(dir ${ARGN})
    get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${_targets})
      get_target_property(_type ${t} TYPE)
      if(_type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        target_link_libraries(${t} PRIVATE dz_warnings)
      endif()
    endforeach()
    get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub ${_subdirs})
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${sub}" NORMALIZE _ours)
      if(_ours)
        dz_link_warnings(${sub})
      endif()
    endforeach()
  endforeach()
endfunction()

# Every sub-folder with a CMakeLists.txt, in alphabetical order: a new folder
# needs no other registration.
function(add_subdirs)
  cmake_parse_arguments(A "" "" "EXCEPT" ${ARGN})
  file(GLOB _dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _dirs)
  foreach(dir ${_dirs})
    get_filename_component(_name ${dir} NAME)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt AND NOT _name IN_LIST A_EXCEPT)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
