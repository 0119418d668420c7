# Prints the static stub's size and fails the build when it reaches LIMIT bytes.
#   cmake -DPROGRAM=vezsfx-static -DLIMIT=36864 -P size_check.cmake
file(SIZE ${PROGRAM} size)
get_filename_component(name ${PROGRAM} NAME)
if(size GREATER_EQUAL LIMIT)
  file(REMOVE ${PROGRAM})
  message(FATAL_ERROR "${name}: ${size} bytes, not below ${LIMIT}")
endif()
message(STATUS "${name}: ${size} bytes (below ${LIMIT})")
