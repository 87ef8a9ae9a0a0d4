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

# The Debian dependency on the package that holds a library file, as its
# shlibs entry gives it ("libtiff6 (>= 4.5.0)"), else the bare package name:
# what dpkg-shlibdeps would have written had the library been linked. Empty,
# with a warning, where dpkg does not know the file.
#   bmpfx_debian_dependency(${TIFF_SONAME_FILE} libtiff.so.6 TIFF_DEPENDENCY)
function(bmpfx_debian_dependency file soname out)
  set(${out} "" PARENT_SCOPE)
  find_program(BMPFX_DPKG_QUERY dpkg-query)
  get_filename_component(real "${file}" REALPATH)
  # On a merged /usr, a package may have shipped the file under /lib (zlib1g
  # does on Debian 12), which dpkg alone remembers.
  set(paths "${file}" "${real}")
  foreach(path IN ITEMS "${file}" "${real}")
    if(path MATCHES "^/usr(/lib.*)$")
      list(APPEND paths "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(owner "")
  if(BMPFX_DPKG_QUERY)
    foreach(path IN LISTS paths)
      execute_process(COMMAND "${BMPFX_DPKG_QUERY}" -S "${path}"
        OUTPUT_VARIABLE owner RESULT_VARIABLE failed ERROR_QUIET)
      if(NOT failed)
        break()
      endif()
      set(owner "")
    endforeach()
  endif()
  # dpkg answers "libtiff6:amd64: <the file>".
  if(NOT owner MATCHES "^([^:, ]+)(:[^:, ]+)?: ")
    message(WARNING "dpkg does not know ${file}: the Debian package will not depend on the package "
      "that holds ${soname}")
    return()
  endif()
  set(package "${CMAKE_MATCH_1}")
  set(qualified "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
  execute_process(COMMAND "${BMPFX_DPKG_QUERY}" --control-show "${qualified}" shlibs
    OUTPUT_VARIABLE shlibs RESULT_VARIABLE failed ERROR_QUIET)
  # libtiff.so.6 is the line "libtiff 6 libtiff6 (>= 4.5.0)".
  if(NOT failed AND soname MATCHES "^(.+)\\.so\\.(.+)$")
    set(name "${CMAKE_MATCH_1}")
    set(version "${CMAKE_MATCH_2}")
    string(REGEX REPLACE "[.+]" "\\\\\\0" name "${name}")
    string(REGEX REPLACE "[.+]" "\\\\\\0" version "${version}")
    if(shlibs MATCHES "(^|\n)${name} ${version} ([^\n]+)")
      set(${out} "${CMAKE_MATCH_2}" PARENT_SCOPE)
      return()
    endif()
  endif()
  set(${out} "${package}" PARENT_SCOPE)
endfunction()
