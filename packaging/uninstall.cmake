# Removes the files the last install straight into a prefix put in place,
# as its list names them, and then the package's documentation folder and
# the folders in it once they are empty. The list goes too, so that a
# second run removes nothing else.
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
endforeach()
foreach(path IN LISTS installed)
  get_filename_component(folder "${path}" DIRECTORY)
  while(folder MATCHES "/doc/vexbid(/.*)?$" AND IS_DIRECTORY "${folder}")
    file(GLOB left "${folder}/*")
    if(left)
      break()
    endif()
    file(REMOVE_RECURSE "${folder}")
    get_filename_component(folder "${folder}" DIRECTORY)
  endwhile()
endforeach()
file(REMOVE "${LIST}")
