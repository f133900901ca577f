# Writes the dynamic list of a module host: what the modules leave for the host to define (their
# undefined symbols) or share with it (their weak definitions: inline functions' statics, template
# statics, type information), and every symbol of the C++ runtime archives, which other libraries
# loaded later bind to as they did when the program exported everything.
#
# cmake -DNM=nm -DOUTPUT=file -DMODULES=a.so|b.so -DRUNTIME=libstdc++.a|libgcc_eh.a -P HostExports.cmake

string(REPLACE "|" ";" MODULES "${MODULES}")
string(REPLACE "|" ";" RUNTIME "${RUNTIME}")
set(names)

foreach(module IN LISTS MODULES)
  execute_process(COMMAND ${NM} -D ${module} OUTPUT_VARIABLE table ERROR_VARIABLE unused COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "(^|\n) *[0-9a-f]* [UwWVu] [^\n@]+" found "${table}")
  foreach(line IN LISTS found)
    string(REGEX REPLACE ".* [UwWVu] " "" name "${line}")
    list(APPEND names "${name}")
  endforeach()
endforeach()

foreach(archive IN LISTS RUNTIME)
  if(NOT EXISTS ${archive})
    continue()
  endif()
  execute_process(COMMAND ${NM} -g --defined-only ${archive} OUTPUT_VARIABLE table ERROR_VARIABLE unused COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "\n[0-9a-f]+ [A-Za-z] [^\n]+" found "${table}")
  foreach(line IN LISTS found)
    string(REGEX REPLACE "^\n[0-9a-f]+ [A-Za-z] " "" name "${line}")
    list(APPEND names "${name}")
  endforeach()
endforeach()

list(REMOVE_DUPLICATES names)
list(SORT names)
list(JOIN names ";\n  " body)
set(text "{\n  ${body};\n};\n")

# Written only when it changes, so that the hosts relink only when the modules' needs do.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUTPUT} "${text}")
endif()
