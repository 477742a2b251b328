# norvane_cython_module(<dotted.import.path> <source.pyx> [DEFINITIONS <macro>...])
#
# Translates one Cython source to C++ and builds it as the extension module
# named by the import path. The same source may be built several times under
# different import paths: Cython names the init function after the last
# component of --module-name, so each build is a module of its own.
#
# DEFINITIONS lists C macros (NAME or NAME=value) for this build only. They
# are how two builds of one source differ: the source reads a macro through
# `cdef extern from *` and gives it a default there, so the plain build needs
# no definition at all.
#
# Cython writes #line directives: a log call reads its .pyx or .pxi line
# from them (src/norvane/_include/module_log.pxi), and a compiler message
# about a statement's code names that statement. Tracebacks do not use them:
# Cython passes each frame its file and line itself.
#
# The generated file then goes through two steps beside this file, each of
# which stops the build if it no longer finds the text it edits:
# cython_traceback_frames.py, so that traceback frames through the shared
# includes name the right file and function (Cython caches their code
# objects by line number alone); then cython_line_directives.py, so that
# what Cython places in no .pyx or .pxi is reported at its own line of the
# generated file. Its depfile goes through cython_depfile.py, which makes the
# paths Cython writes from the project's root absolute for the build tool.
set(NORVANE_CYTHON_INCLUDE "${PROJECT_SOURCE_DIR}/src/norvane/_include")
# The core's headers that need no Python (norvane/excerpt.hpp), for the
# rules the modules share with it; a module links nothing of the core.
set(NORVANE_CORE_HEADERS "${PROJECT_SOURCE_DIR}/core/include")
set(NORVANE_TRACEBACK_FRAMES "${CMAKE_CURRENT_LIST_DIR}/cython_traceback_frames.py")
set(NORVANE_LINE_DIRECTIVES "${CMAKE_CURRENT_LIST_DIR}/cython_line_directives.py")
set(NORVANE_DEPFILE "${CMAKE_CURRENT_LIST_DIR}/cython_depfile.py")
# What the three steps share.
set(NORVANE_EDIT_STEP "${CMAKE_CURRENT_LIST_DIR}/edit_step.py")

function(norvane_cython_module module_name source)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEFINITIONS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "norvane_cython_module(${module_name}): unexpected arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  norvane_module_path("${module_name}" package_dir leaf)
  string(REPLACE "." "_" target "${module_name}")
  get_filename_component(abs_source "${source}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/cython/${module_name}.cpp")

  add_custom_command(
    OUTPUT "${generated}"
    COMMAND "${Python_EXECUTABLE}" -m cython --cplus -3
            --module-name "${module_name}"
            -X autotestdict=False
            -I "${NORVANE_CYTHON_INCLUDE}"
            --depfile --line-directives
            "${abs_source}" -o "${generated}"
    COMMAND "${Python_EXECUTABLE}" "${NORVANE_TRACEBACK_FRAMES}" "${generated}"
    COMMAND "${Python_EXECUTABLE}" "${NORVANE_LINE_DIRECTIVES}" "${generated}"
    COMMAND "${Python_EXECUTABLE}" "${NORVANE_DEPFILE}" "${generated}.dep" "${PROJECT_SOURCE_DIR}"
    DEPENDS "${abs_source}" "${NORVANE_TRACEBACK_FRAMES}" "${NORVANE_LINE_DIRECTIVES}" "${NORVANE_DEPFILE}"
            "${NORVANE_EDIT_STEP}"
    DEPFILE "${generated}.dep"
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    COMMENT "Cython ${module_name}"
    VERBATIM)

  Python_add_library(${target} MODULE WITH_SOABI "${generated}")
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${leaf}")
  target_include_directories(${target} PRIVATE "${NORVANE_CYTHON_INCLUDE}" "${NORVANE_CORE_HEADERS}")
  target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS})
  install(TARGETS ${target} LIBRARY DESTINATION "${package_dir}")
endfunction()

# norvane_module_path(<dotted.import.path> <dir_var> <leaf_var>): the package
# folder a module installs to (a/b for a.b.c) and its own name (c).
function(norvane_module_path module_name dir_var leaf_var)
  string(REPLACE "." ";" parts "${module_name}")
  list(POP_BACK parts leaf)
  list(JOIN parts "/" package_dir)
  set(${dir_var} "${package_dir}" PARENT_SCOPE)
  set(${leaf_var} "${leaf}" PARENT_SCOPE)
endfunction()
