# The compiler cache is keyed on paths relative to the source root, so a clone
# in another folder (CI's fresh clone, a second work tree) hits the entries an
# earlier build left. Debug info and __FILE__ name files relative to the root
# for the same reason: absolute paths would make every object unique to its
# folder.
# The settings travel through env(1): starting CMake's own `-E env` for every
# object cost several times as much CPU, a large share of each cache hit.
find_program(LQ_CCACHE ccache)
find_program(LQ_ENV env)
if(LQ_CCACHE)
  if(LQ_ENV)
    set(_lq_env ${LQ_ENV})
  else()
    set(_lq_env ${CMAKE_COMMAND} -E env)
  endif()
  set(_lq_ccache_launcher ${_lq_env}
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true ${LQ_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_lq_ccache_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_lq_ccache_launcher})
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
endif()
# Whether compiles go through the cache in this build: ccache reads
# CCACHE_DISABLE whatever its value. Precompiled headers (cmake/Testing.cmake)
# are used only where they do not, since an object compiled with one never
# hits the cache.
if(LQ_CCACHE AND NOT DEFINED ENV{CCACHE_DISABLE})
  set(LQ_COMPILER_CACHE_IN_USE ON)
else()
  set(LQ_COMPILER_CACHE_IN_USE OFF)
endif()
