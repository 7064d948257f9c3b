set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_COMPILE_WARNING_AS_ERROR ON)

# Designated initialisers that leave fields at their defaults are the house style.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers -Wno-psabi)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 raises these falsely inside std::optional and std::string once it inlines them.
  add_compile_options(-Wno-maybe-uninitialized -Wno-restrict)
else()
  # Clang raises this inside libstdc++ 12's own std::stable_sort.
  add_compile_options(-Wno-deprecated-declarations)
endif()

add_compile_definitions(_FILE_OFFSET_BITS=64 JSON_USE_IMPLICIT_CONVERSIONS=0)
