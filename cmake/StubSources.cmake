# What the cross builds of the stub (platform/static, platform/windows, platform/dos) share:
# the stub's sources, taken from the targets vezsfx is made of, and the rules that compile
# them with a compiler of their own, outside CMake's languages.

# The root of the sources, for the files a cross build swaps in or out.
set(VEZ_SOURCE_ROOT ${PROJECT_SOURCE_DIR}/src)

# vez_stub_sources(VAR [REMOVE files...] [ADD files...]): sets VAR to the absolute paths of
# the sources of vezcore, vezservices, vezplatform and vezsfx (a target not defined is
# skipped), less the files after REMOVE, plus those after ADD, each once.
function(vez_stub_sources var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "REMOVE;ADD")
  set(sources)
  foreach(target vezcore vezservices vezplatform vezsfx)
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(target_sources ${target} SOURCES)
    get_target_property(target_dir ${target} SOURCE_DIR)
    foreach(source ${target_sources})
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${target_dir} NORMALIZE)
      list(APPEND sources ${source})
    endforeach()
  endforeach()
  if(arg_REMOVE)
    list(REMOVE_ITEM sources ${arg_REMOVE})
  endif()
  list(APPEND sources ${arg_ADD})
  list(REMOVE_DUPLICATES sources)
  set(${var} ${sources} PARENT_SCOPE)
endfunction()

# vez_stub_objects(VAR COMPILER compiler OBJECT_DIR dir COMMENT prefix SOURCES files...
#                  FLAGS flags...): one rule per source, compiling it with COMPILER and
# FLAGS into DIR/<path below the project, '/' as '_'>.o with a depfile beside it, announced
# as "PREFIX: <path>"; sets VAR to the objects, in the order of the sources.
function(vez_stub_objects var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPILER;OBJECT_DIR;COMMENT" "SOURCES;FLAGS")
  set(objects)
  foreach(source ${arg_SOURCES})
    cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    string(REPLACE "/" "_" object_name ${relative})
    set(object ${arg_OBJECT_DIR}/${object_name}.o)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${arg_COMPILER} ${arg_FLAGS} -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "${arg_COMMENT}: ${relative}"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(${var} ${objects} PARENT_SCOPE)
endfunction()
