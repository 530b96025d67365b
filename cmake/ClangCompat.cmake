# clang 16 still reports concepts as 201907, which hides libstdc++ 12's
# <expected>; the features <expected> needs are all there in clang 16. The
# ASan and fuzz builds compile with clang 16.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
endif()
