# The compiler cache is keyed on paths relative to the source root, so a clone
# in another folder (CI's fresh clone, a second work tree) hits the entries an
# earlier build left. Debug info and __FILE__ name files relative to the root
# for the same reason: absolute paths would make every object unique to its
# folder.
find_program(LQ_CCACHE ccache)
if(LQ_CCACHE)
  set(_lq_ccache_launcher ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true ${LQ_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_lq_ccache_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_lq_ccache_launcher})
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
endif()
