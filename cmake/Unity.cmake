# Unity sources: each target of ours compiles its .cpp files in groups of at
# most LQ_UNITY_BATCH, one object per group. Most of a file's compile time
# went on the headers every file of a target shares (GoogleTest, the JSON and
# formatting libraries, the standard library) and on instantiating the same
# templates again; grouped, a target compiled in a third to a half of the CPU
# time, which is what a clean build on two cores waits for.
#
# CMake's own UNITY_BUILD writes the absolute path of every file into its
# group sources, which would make each clone's objects miss the compiler
# cache of every other clone. These groups name their files from the source
# root instead (found through -iquote), so a group reads the same in every
# clone, and __FILE__ and std::source_location keep the root-relative names.
#
# A file that carries compile settings of its own (a definition holding a
# build path, say) compiles alone. Set LQ_UNITY_BATCH to 1 to compile every
# file alone, e.g. when iterating on one file.
set(LQ_UNITY_BATCH 16 CACHE STRING "At most how many .cpp files of one target compile as one object (1: each alone)")

# Per-file settings that must not leak into the other files of a group.
set(_lq_unity_own_settings
  COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
  OBJECT_DEPENDS GENERATED SKIP_UNITY_BUILD_INCLUSION)

# Whether an absolute source path may join a group of its target.
function(_lq_unity_may_group target_dir absolute out)
  set(${out} FALSE PARENT_SCOPE)
  cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${absolute}" NORMALIZE inside)
  if(NOT absolute MATCHES "\\.cpp$" OR NOT inside OR NOT EXISTS "${absolute}")
    return()
  endif()
  foreach(setting IN LISTS _lq_unity_own_settings)
    get_source_file_property(value "${absolute}" DIRECTORY "${target_dir}" ${setting})
    if(value)
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

function(lq_unity_group target)
  get_target_property(target_dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(kept "")
  set(grouped "")
  foreach(file IN LISTS sources)
    if(file MATCHES "\\$<")
      list(APPEND kept "${file}")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY "${target_dir}" NORMALIZE OUTPUT_VARIABLE absolute)
    _lq_unity_may_group("${target_dir}" "${absolute}" may)
    if(may)
      cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY "${PROJECT_SOURCE_DIR}")
      list(APPEND grouped "${absolute}")
    else()
      list(APPEND kept "${absolute}")
    endif()
  endforeach()
  list(LENGTH grouped count)
  if(count LESS 2)
    return()
  endif()
  # As few groups as the limit allows, of nearly equal size: a short last
  # group would pay for the shared headers again for little.
  math(EXPR groups "(${count} + ${LQ_UNITY_BATCH} - 1) / ${LQ_UNITY_BATCH}")
  math(EXPR per_group "(${count} + ${groups} - 1) / ${groups}")
  set(position 0)
  set(last 0)
  foreach(file IN LISTS grouped)
    math(EXPR last "${position} / ${per_group}")
    string(APPEND text_${last} "#include \"${file}\"\n")
    math(EXPR position "${position} + 1")
  endforeach()
  set(dir "${CMAKE_BINARY_DIR}/unity/${target}")
  set(written "")
  foreach(index RANGE ${last})
    # file(CONFIGURE) leaves an unchanged group as it is, so a reconfigure
    # does not rebuild every object.
    file(CONFIGURE OUTPUT "${dir}/group_${index}.cpp" CONTENT "${text_${index}}" @ONLY)
    list(APPEND written "${dir}/group_${index}.cpp")
  endforeach()
  # Groups left from a larger split would only mislead a reader of the build.
  file(GLOB stale "${dir}/group_*.cpp")
  list(REMOVE_ITEM stale ${written})
  if(stale)
    file(REMOVE ${stale})
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${written})
  target_compile_options(${target} PRIVATE -iquote "${PROJECT_SOURCE_DIR}")
endfunction()

# Called once, after every folder has added its targets and their sources.
function(lq_unity_group_all)
  if(LQ_UNITY_BATCH LESS 2)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY LQ_OWN_TARGETS)
  foreach(target IN LISTS targets)
    lq_unity_group(${target})
  endforeach()
endfunction()
