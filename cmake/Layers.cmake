# nimbo_glob(<variable> <pattern>...): the matching files below the current folder, kept up to date.
macro(nimbo_glob variable)
  file(GLOB_RECURSE ${variable} CONFIGURE_DEPENDS ${ARGN})
endmacro()

# nimbo_layer(<folder> [<outside library>...])
#
# The library nimbo_<folder>, from every source in the folder. It may use the layers declared before
# it, and no other.
function(nimbo_layer folder)
  nimbo_glob(sources ${folder}/*.cc)
  list(FILTER sources EXCLUDE REGEX "/main\\.cc$")
  if(NOT sources)
    file(CONFIGURE OUTPUT empty.cc CONTENT "")
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/empty.cc)
  endif()
  get_property(lower GLOBAL PROPERTY NIMBO_LAYERS)
  list(TRANSFORM lower PREPEND nimbo_)

  add_library(nimbo_${folder} STATIC ${sources})
  target_include_directories(nimbo_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(nimbo_${folder} PUBLIC ${lower} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY NIMBO_LAYERS ${folder})
endfunction()

# nimbo_program(<name> <source> [<library>...])
#
# A development program, linked with the highest layer that its source includes.
function(nimbo_program name source)
  file(READ ${source} text)
  set(highest base)
  get_property(layers GLOBAL PROPERTY NIMBO_LAYERS)
  foreach(layer IN LISTS layers)
    if(text MATCHES "#include \"${layer}/")
      set(highest ${layer})
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})

  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE nimbo_${highest} ${ARGN})
endfunction()
