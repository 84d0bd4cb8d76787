# Included by CTest after the discovery of cli_tests (tests/CMakeLists.txt):
# one lock for every test that sets a kernel protection level or depends
# on one, told by its name.
foreach(test IN LISTS cli_tests_list)
  if(test MATCHES "KernelLevel|Planted")
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK kernel_protection_levels)
  endif()
endforeach()
