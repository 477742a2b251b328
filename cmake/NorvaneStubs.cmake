# norvane_second_stub(<dotted.import.path> <stub.pyi> [WITHOUT <name>...])
#
# Types a second build of a source (see norvane_cython_module) with the stub
# of the first build, installed under the second module's name. WITHOUT names
# the operations the second build leaves out: each one's one-line `def` is
# dropped from the copy, so the stub never offers what the module lacks.
# The copy is written when CMake configures, which every package build does.
function(norvane_second_stub module_name stub)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "WITHOUT")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "norvane_second_stub(${module_name}): unexpected arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  norvane_module_path("${module_name}" package_dir leaf)
  get_filename_component(abs_stub "${stub}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")

  file(READ "${abs_stub}" text)
  foreach(name IN LISTS arg_WITHOUT)
    string(REGEX REPLACE "\n[ ]*def ${name}\\([^\n]*" "" reduced "${text}")
    # A renamed or reshaped operation must not slip into the copy unnoticed.
    if(reduced STREQUAL text)
      message(FATAL_ERROR "norvane_second_stub(${module_name}): no one-line `def ${name}(` in ${stub}")
    endif()
    set(text "${reduced}")
  endforeach()

  set(generated "${CMAKE_CURRENT_BINARY_DIR}/stubs/${package_dir}/${leaf}.pyi")
  file(WRITE "${generated}" "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${abs_stub}")
  install(FILES "${generated}" DESTINATION "${package_dir}")
endfunction()
