# nimbo_embed(<target> <function> <file>)
#
# Defines `std::string_view nimbo::<function>()`, which gives the bytes of <file>; declare it in a
# header. The bytes lie in read-only pages of the executable and cost nothing until they are read.
function(nimbo_embed target function file)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/embedded/${function}.cc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/embedded_file.cc.in ${source} @ONLY)
  target_sources(${target} PRIVATE ${source})
  set_source_files_properties(${source} PROPERTIES OBJECT_DEPENDS ${file} COMPILE_OPTIONS -fno-lto)
endfunction()
