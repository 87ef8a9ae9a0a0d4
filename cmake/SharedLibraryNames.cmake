# The SONAME of a library found by pkg_check_modules: the name bmpfx-cli
# opens it by at run time, taken from the very file the headers belong to.
#   bmpfx_soname(TIFF tiff TIFF_SONAME)  sets TIFF_SONAME (libtiff.so.6) and
#   TIFF_SONAME_FILE (the file of that name beside the development link)
function(bmpfx_soname prefix library out)
  if(NOT CMAKE_OBJDUMP)
    message(FATAL_ERROR "objdump (binutils) is needed to read the SONAME of lib${library}")
  endif()
  foreach(file IN LISTS ${prefix}_LINK_LIBRARIES)
    get_filename_component(name "${file}" NAME)
    if(NOT name MATCHES "^lib${library}\\.so")
      continue()
    endif()
    execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${file}"
      OUTPUT_VARIABLE dump RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND dump MATCHES "\n *SONAME +([^ \n]+)")
      get_filename_component(dir "${file}" DIRECTORY)
      set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
      set(${out}_FILE "${dir}/${CMAKE_MATCH_1}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "Cannot tell the SONAME of lib${library}: pkg-config's ${prefix} module gave "
    "'${${prefix}_LINK_LIBRARIES}', and '${CMAKE_OBJDUMP} -p' found no shared library with a SONAME "
    "there. Is its -dev package installed (tools/deps.sh)?")
endfunction()
