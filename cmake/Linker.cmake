# Links with lld where it is installed: the test programs link libraries with
# full debug info, and the default linker spends several times longer on each,
# which on a two-core machine adds minutes to every build, cached or not.
option(LQ_USE_LLD "Link with lld when it is available" ON)
if(LQ_USE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld LQ_LINKER_ACCEPTS_LLD)
  if(LQ_LINKER_ACCEPTS_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
