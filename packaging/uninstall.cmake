# Removes the files the last install straight into a prefix put in place,
# as its list names them, and the package's documentation folder once it is
# empty. The list goes too, so that a second run removes nothing else.
#   cmake -DLIST=BUILD/installed-files.txt -P packaging/uninstall.cmake
if(NOT EXISTS "${LIST}")
  message(FATAL_ERROR "nothing to uninstall: ${LIST} is made by cmake --install")
endif()
file(STRINGS "${LIST}" installed)
foreach(path IN LISTS installed)
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
  endif()
  get_filename_component(folder "${path}" DIRECTORY)
  get_filename_component(name "${folder}" NAME)
  if(name STREQUAL "vexbid" AND IS_DIRECTORY "${folder}")
    file(GLOB left "${folder}/*")
    if(NOT left)
      file(REMOVE_RECURSE "${folder}")
    endif()
  endif()
endforeach()
file(REMOVE "${LIST}")
