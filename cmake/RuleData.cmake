# The rule sets and geo databases inside the executable. They are other people's data, so they come
# from outside the tree; without them the build embeds tiny files of the same formats.

set(NIMBO_RULE_DATA_DIR "" CACHE PATH "Directory of the rule sets and geo databases to embed")

function(nimbo_embed_rule_data target)
  set(names geoip-cn.mrs geosite-cn.mrs geosite-category-ads-all.mrs geoip.metadb geosite.dat)

  if(NIMBO_RULE_DATA_DIR)
    get_filename_component(directory ${NIMBO_RULE_DATA_DIR} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  else()
    message(STATUS "NIMBO_RULE_DATA_DIR is not set: embedding minimal rule data")
    set(directory ${PROJECT_BINARY_DIR}/minimal-rule-data)
    set(generator ${PROJECT_SOURCE_DIR}/cmake/minimal_rule_data.py)
    list(TRANSFORM names PREPEND ${directory}/ OUTPUT_VARIABLE files)
    find_program(NIMBO_PYTHON python3 REQUIRED)
    add_custom_command(OUTPUT ${files} COMMAND ${NIMBO_PYTHON} ${generator} ${directory}
                       DEPENDS ${generator} COMMENT "Writing minimal rule data")
  endif()

  foreach(name IN LISTS names)
    if(NIMBO_RULE_DATA_DIR AND NOT EXISTS ${directory}/${name})
      message(FATAL_ERROR "NIMBO_RULE_DATA_DIR has no ${name}")
    endif()
    string(MAKE_C_IDENTIFIER embedded_${name} function)
    nimbo_embed(${target} ${function} ${directory}/${name})
  endforeach()
endfunction()
