# vqsort_runnable_path(<var> <target>): a path that runs <target> when handed to a shell or
# exec() by a test. Natively that is the target's file. In a cross build it is a generated
# script that starts the target under CMAKE_CROSSCOMPILING_EMULATOR: ctest wraps its own
# commands in the emulator, but a test that spawns a program itself cannot start a foreign
# binary (qemu-user does not follow exec, and no binfmt handler is assumed).
function(vqsort_runnable_path var target)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  if(CMAKE_VERSION VERSION_LESS 3.19)
    message(FATAL_ERROR "a cross build with an emulator needs CMake 3.19 or newer here")
  endif()
  set(line "exec")
  foreach(arg ${CMAKE_CROSSCOMPILING_EMULATOR} "$<TARGET_FILE:${target}>")
    string(REPLACE "'" "'\\''" arg "${arg}")
    string(APPEND line " '${arg}'")
  endforeach()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}-emulated)
  file(GENERATE OUTPUT ${script} CONTENT "#!/bin/sh\n${line} \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
  set(${var} ${script} PARENT_SCOPE)
endfunction()
