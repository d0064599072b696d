# What to install when something the build needs is missing, named from the
# project's one package list (scripts/debian-packages.txt), so that a message
# and the list never disagree: a package named here that the list does not
# give for the purpose stops the configuration at once, on every machine,
# whether the package is installed or not.
# -DVORTLIN_DEBIAN_PACKAGE_LIST=<file> reads another list (the tests do).
if(NOT DEFINED VORTLIN_DEBIAN_PACKAGE_LIST)
  cmake_path(SET VORTLIN_DEBIAN_PACKAGE_LIST NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../scripts/debian-packages.txt")
endif()

# vortlin_install_hint(<out> <purpose> <package>...): sets <out> to the text
# "install Debian's <package> package (...)" naming the list's command.
function(vortlin_install_hint out purpose)
  file(STRINGS "${VORTLIN_DEBIAN_PACKAGE_LIST}" lines)
  foreach(package ${ARGN})
    set(listed OFF)
    foreach(line ${lines})
      string(REGEX REPLACE "#.*" "" line "${line}")
      string(REGEX MATCHALL "[^ \t]+" words "${line}")
      list(POP_FRONT words name)
      if(name STREQUAL package AND purpose IN_LIST words)
        set(listed ON)
        break()
      endif()
    endforeach()
    if(NOT listed)
      message(FATAL_ERROR "${VORTLIN_DEBIAN_PACKAGE_LIST} does not list ${package} for '${purpose}', "
                          "which this build needs: add it there")
    endif()
  endforeach()
  list(LENGTH ARGN count)
  list(JOIN ARGN " " names)
  if(count GREATER 1)
    set(text "install Debian's packages ${names}")
  else()
    set(text "install Debian's ${names} package")
  endif()
  set(${out} "${text} (bash scripts/install-deps.sh ${purpose})" PARENT_SCOPE)
endfunction()

# vortlin_require_found(<variable> <message> <purpose> <package>...): stops,
# when <variable> (a find result) is false, with "<message>: " and the hint
# of vortlin_install_hint; the list is checked either way.
function(vortlin_require_found variable text purpose)
  vortlin_install_hint(hint ${purpose} ${ARGN})
  if(NOT ${variable})
    message(FATAL_ERROR "${text}: ${hint}")
  endif()
endfunction()

# vortlin_find_package(<Name> [find_package arguments...] DEBIAN <purpose> <package>...):
# find_package(<Name> ...) that stops, when <Name> is not found, with a
# message naming the Debian packages that provide it. A macro, so that the
# variables find_package sets reach the caller.
macro(vortlin_find_package vortlin_find_name)
  cmake_parse_arguments(vortlin_find "" "" "DEBIAN" ${ARGN})
  find_package(${vortlin_find_name} ${vortlin_find_UNPARSED_ARGUMENTS})
  vortlin_require_found(${vortlin_find_name}_FOUND "${vortlin_find_name} not found" ${vortlin_find_DEBIAN})
endmacro()
