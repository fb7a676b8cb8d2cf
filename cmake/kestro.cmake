# kestro_layer(NAME DIR [DEPS ...]): one static library per source folder, from every .cpp under
# it, so adding a file never means editing a build file. Include paths are rooted at src/.
function(kestro_layer name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ex}")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    kestro_unity(${name} ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# kestro_unity(TARGET SOURCES...): compiles TARGET's files KESTRO_UNITY_BATCH to a unit. Files of a
# batch share one parse of the heavy headers, but also see each other's names: so each file keeps
# its helpers in `namespace <stem>_local { namespace { ... } }` and calls them qualified, and no
# later file of a batch can bind to them. Checked here: every anonymous namespace sits in such a
# namespace, and no two files of the target use the same one (a reopened namespace would merge
# their helpers again).
set(KESTRO_UNITY_BATCH 8 CACHE STRING "Sources compiled to one unit (0: one per unit)")
function(kestro_unity target)
  if(NOT KESTRO_UNITY_BATCH)
    return()
  endif()
  set(seen "")
  foreach(src IN LISTS ARGN)
    file(STRINGS ${src} anon REGEX "^ *namespace {$")
    file(STRINGS ${src} named REGEX "^namespace [a-z0-9_]+_local {$")
    list(LENGTH anon anon_count)
    list(REMOVE_DUPLICATES named)
    list(LENGTH named named_count)
    if(anon_count GREATER 0 AND NOT named_count EQUAL 1)
      message(FATAL_ERROR "${src}: its anonymous namespaces belong in one `namespace <stem>_local`")
    endif()
    if(named_count EQUAL 1)
      if(named IN_LIST seen)
        message(FATAL_ERROR "${src}: `${named}` is taken by another file of ${target}")
      endif()
      list(APPEND seen "${named}")
    endif()
  endforeach()
  kestro_batch(${target})
endfunction()

# kestro_batch(TARGET): compiles TARGET's files KESTRO_UNITY_BATCH to a unit; the caller keeps the
# files' names apart.
function(kestro_batch target)
  if(NOT KESTRO_UNITY_BATCH)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                             UNITY_BUILD_BATCH_SIZE ${KESTRO_UNITY_BATCH})
  # g++ spares a .cpp file's own local types this warning only while the file is the main one;
  # inside a batch every file is an included one, and its helpers are internal all the same.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
