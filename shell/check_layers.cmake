# Fails when a file of the shell includes a header of a layer above its own
# (see layers.cmake), or a header of another folder without naming its layer.
#   cmake -P shell/check_layers.cmake
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

# The folders that are no layer of their own: the core's tests, and the
# build-time tool, which includes nothing of the shell.
set(folder_layer_tests core)
set(folder_layer_tools base)

file(GLOB_RECURSE sources RELATIVE ${CORVANE_SHELL_DIR}
     ${CORVANE_SHELL_DIR}/*.h ${CORVANE_SHELL_DIR}/*.cpp)
set(faults "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+/" folder "${source}")
  string(REGEX REPLACE "/$" "" folder "${folder}")
  if(folder STREQUAL "")
    set(layer main)
  elseif(DEFINED folder_layer_${folder})
    set(layer ${folder_layer_${folder}})
  elseif(folder IN_LIST CORVANE_LAYERS)
    set(layer ${folder})
  else()
    list(APPEND faults "${source}: its folder is no layer of layers.cmake")
    continue()
  endif()
  file(STRINGS ${CORVANE_SHELL_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
    if(header MATCHES "^([^/]+)/")
      set(target_layer ${CMAKE_MATCH_1})
      if(NOT target_layer IN_LIST CORVANE_LAYERS)
        list(APPEND faults "${source}: \"${header}\" names no layer")
      elseif(NOT target_layer STREQUAL layer AND NOT target_layer IN_LIST CORVANE_USES_${layer})
        list(APPEND faults "${source}: ${layer} may not include \"${header}\" of ${target_layer}")
      endif()
    elseif(NOT EXISTS ${CORVANE_SHELL_DIR}/${folder}/${header})
      # A bare name is a header of the file's own folder.
      list(APPEND faults "${source}: \"${header}\" is not in ${folder}/, and names no layer")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes across the shell's layers:\n  ${text}")
endif()
list(LENGTH sources count)
message(STATUS "${count} files of the shell include only their own layer and those below it")
