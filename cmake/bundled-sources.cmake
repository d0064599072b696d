# vortlin_bundled_sources(PREFIX LIBRARY VARIABLE): VARIABLE (in the caller's
# scope) set to the note of LIBRARY in PREFIX/SOURCES, the record of the
# source a bundled library was built from that scripts/build-linux-curl.sh and
# scripts/build-windows-deps.sh write (tab-separated: library, Debian source
# package, version, origin, note). A prefix without that record, or without
# the library in it, stops the configuration: the agent must never report a
# bundled library without saying where it came from.
function(vortlin_bundled_sources prefix library variable)
  if(NOT EXISTS "${prefix}/SOURCES")
    message(FATAL_ERROR "${prefix} has no SOURCES record of what it was built from; build it again "
                        "with the script that made it (scripts/build-linux-curl.sh, scripts/build-windows-deps.sh)")
  endif()
  file(STRINGS "${prefix}/SOURCES" lines)
  foreach(line IN LISTS lines)
    string(REPLACE "\t" ";" fields "${line}")
    list(GET fields 0 name)
    if(name STREQUAL library)
      list(GET fields 4 note)
      set(${variable} "${note}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${prefix}/SOURCES names no ${library}")
endfunction()
