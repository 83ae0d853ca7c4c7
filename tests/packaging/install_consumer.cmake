# cmake -P script run by CTest: installs the build tree into VQ_WORK_DIR/prefix, checks the
# installed layout, then builds tests/consumer (C++ and C programs, the C example
# examples/track_c.c, examples/host_example.cpp with liblog of its own and a host that includes
# the headers by their bare names among them) against
# it twice -- find_package(VqSORTtracking CONFIG) and pkg-config -- and runs every program (under
# VQ_EMULATOR when cross-compiled).
foreach(v VQ_BUILD_DIR VQ_SOURCE_DIR VQ_WORK_DIR VQ_GENERATOR VQ_LIBDIR VQ_CXX VQ_CC VQ_LOG_INCLUDE_DIR
    VQ_LOG_DIR)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "install_consumer.cmake: ${v} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" emulator "${VQ_EMULATOR}")
separate_arguments(cxx_flags UNIX_COMMAND "${VQ_CXX_FLAGS}")
separate_arguments(exe_linker_flags UNIX_COMMAND "${VQ_EXE_LINKER_FLAGS}")
set(prefix ${VQ_WORK_DIR}/prefix)
set(libdir ${prefix}/${VQ_LIBDIR})
set(consumer_src ${VQ_SOURCE_DIR}/tests/consumer)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${VQ_WORK_DIR})
file(MAKE_DIRECTORY ${VQ_WORK_DIR})

run("cmake --install" ${CMAKE_COMMAND} --install ${VQ_BUILD_DIR} --prefix ${prefix})

# Versioned soname: the real file, the soname link and the development link.
set(real ${libdir}/libVqSORTtracking.so.0.5.0)
if(NOT EXISTS ${real} OR IS_SYMLINK ${real})
  message(FATAL_ERROR "${real} is missing or not a file")
endif()
foreach(link_pair "libVqSORTtracking.so.0|libVqSORTtracking.so.0.5.0"
                  "libVqSORTtracking.so|libVqSORTtracking.so.0")
  string(REPLACE "|" ";" link_pair "${link_pair}")
  list(GET link_pair 0 link)
  list(GET link_pair 1 target)
  file(READ_SYMLINK ${libdir}/${link} points_to)
  if(NOT points_to STREQUAL target)
    message(FATAL_ERROR "${link} points to '${points_to}', expected '${target}'")
  endif()
endforeach()
file(GLOB headers RELATIVE ${VQ_SOURCE_DIR}/include ${VQ_SOURCE_DIR}/include/*.h)
foreach(h ${headers})
  if(NOT EXISTS ${prefix}/include/VqSORTtracking/${h})
    message(FATAL_ERROR "header ${h} not installed")
  endif()
endforeach()

# libVqSORTmot, where this build has it: the library, its links and its header, beside the
# tracker's.
set(mot_real ${libdir}/libVqSORTmot.so.0.5.0)
set(have_mot FALSE)
if(EXISTS ${VQ_BUILD_DIR}/libVqSORTmot.so.0.5.0)
  set(have_mot TRUE)
  if(NOT EXISTS ${mot_real} OR IS_SYMLINK ${mot_real})
    message(FATAL_ERROR "${mot_real} is missing or not a file")
  endif()
  if(NOT EXISTS ${prefix}/include/VqSORTtracking/vqsort_mot.h)
    message(FATAL_ERROR "header vqsort_mot.h not installed")
  endif()
endif()

# 1. The CMake package.
set(configure_args -S ${consumer_src} -B ${VQ_WORK_DIR}/cmake-build -G ${VQ_GENERATOR}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=${VQ_BUILD_TYPE}
  "-DCMAKE_CXX_FLAGS=${VQ_CXX_FLAGS}" "-DCMAKE_C_FLAGS=${VQ_CXX_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${VQ_EXE_LINKER_FLAGS}")
if(VQ_TOOLCHAIN)
  list(APPEND configure_args -DCMAKE_TOOLCHAIN_FILE=${VQ_TOOLCHAIN})
else()
  list(APPEND configure_args -DCMAKE_CXX_COMPILER=${VQ_CXX} -DCMAKE_C_COMPILER=${VQ_CC})
endif()
run("consumer configure" ${CMAKE_COMMAND} ${configure_args})
run("consumer build" ${CMAKE_COMMAND} --build ${VQ_WORK_DIR}/cmake-build)
run("consumer (find_package)" ${emulator} ${VQ_WORK_DIR}/cmake-build/consumer)
if(NOT run_output MATCHES "consumer: ok")
  message(FATAL_ERROR "consumer (find_package) printed:\n${run_output}")
endif()
run("consumer_c (find_package)" ${emulator} ${VQ_WORK_DIR}/cmake-build/consumer_c)
if(NOT run_output MATCHES "consumer_c: ok")
  message(FATAL_ERROR "consumer_c (find_package) printed:\n${run_output}")
endif()
run("consumer_bare (find_package)" ${emulator} ${VQ_WORK_DIR}/cmake-build/consumer_bare)
if(NOT run_output MATCHES "consumer_bare: ok")
  message(FATAL_ERROR "consumer_bare (find_package) printed:\n${run_output}")
endif()
if(have_mot)
  run("consumer_mot (find_package)" ${emulator} ${VQ_WORK_DIR}/cmake-build/consumer_mot)
  if(NOT run_output MATCHES "consumer_mot: ok")
    message(FATAL_ERROR "consumer_mot (find_package) printed:\n${run_output}")
  endif()
endif()
# The C example prints its tracks and nothing else: every line of standard output is a track
# record, standard error stays empty, and the crossing objects are all there.
execute_process(COMMAND ${emulator} ${VQ_WORK_DIR}/cmake-build/track_c RESULT_VARIABLE rc
  OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "track_c failed (${rc}):\n${out}\n${err}")
endif()
string(REGEX REPLACE "\n$" "" out "${out}")
string(REPLACE "\n" ";" track_lines "${out}")
list(LENGTH track_lines n_lines)
foreach(line IN LISTS track_lines)
  if(NOT line MATCHES "^frame [0-9]+ uid [0-9]+ (confirmed|tentative) det [0-3] \\[-?[0-9]+ -?[0-9]+ -?[0-9]+ -?[0-9]+\\]$")
    message(FATAL_ERROR "track_c printed a line that is not a track: '${line}'")
  endif()
endforeach()
if(n_lines LESS 150 OR NOT out MATCHES "frame 39 uid")
  message(FATAL_ERROR "track_c printed ${n_lines} tracks:\n${out}")
endif()
# The C++ example quiets the log itself: its tracks and cost lines on standard output, nothing
# on standard error (without the quieting, about 300 log lines go there).
function(check_host_example what exe)
  execute_process(COMMAND ${emulator} ${exe} RESULT_VARIABLE rc OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR NOT out MATCHES "frame 39:  id")
    message(FATAL_ERROR "host_example (${what}) failed (${rc}):\n${out}\n${err}")
  endif()
endfunction()
check_host_example("find_package" ${VQ_WORK_DIR}/cmake-build/host_example)

# 2. pkg-config, with only the new prefix on its path.
find_program(pkg_config NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} ${libdir}/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
run("pkg-config --modversion" ${pkg_config} --modversion VqSORTtracking)
string(STRIP "${run_output}" version)
if(NOT version STREQUAL "0.5.0")
  message(FATAL_ERROR "pkg-config reports version '${version}'")
endif()
run("pkg-config --cflags --libs" ${pkg_config} --cflags --libs VqSORTtracking)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
# The consumer's own choice of how to find the library at run time.
run("consumer build (pkg-config)" ${VQ_CXX} ${cxx_flags} -std=c++17
  ${consumer_src}/consumer.cpp ${pc_flags} ${exe_linker_flags} -Wl,-rpath,${libdir}
  -o ${VQ_WORK_DIR}/consumer-pc)
run("consumer (pkg-config)" ${emulator} ${VQ_WORK_DIR}/consumer-pc)
if(NOT run_output MATCHES "consumer: ok")
  message(FATAL_ERROR "consumer (pkg-config) printed:\n${run_output}")
endif()
run("consumer_bare build (pkg-config)" ${VQ_CXX} ${cxx_flags} -std=c++17
  ${consumer_src}/consumer_bare.cpp ${pc_flags} ${exe_linker_flags} -Wl,-rpath,${libdir}
  -o ${VQ_WORK_DIR}/consumer_bare-pc)
run("consumer_bare (pkg-config)" ${emulator} ${VQ_WORK_DIR}/consumer_bare-pc)
if(NOT run_output MATCHES "consumer_bare: ok")
  message(FATAL_ERROR "consumer_bare (pkg-config) printed:\n${run_output}")
endif()
# The C++ example with the log's folders added as docs/install.md says: its header's folder,
# -L and -llog, and a run path to liblog, which the library's package does not hand on.
run("host_example build (pkg-config)" ${VQ_CXX} ${cxx_flags} -std=c++17
  ${VQ_SOURCE_DIR}/examples/host_example.cpp ${pc_flags} -I${VQ_LOG_INCLUDE_DIR} -L${VQ_LOG_DIR}
  -llog ${exe_linker_flags} -Wl,-rpath,${libdir} -Wl,-rpath,${VQ_LOG_DIR}
  -o ${VQ_WORK_DIR}/host_example-pc)
check_host_example("pkg-config" ${VQ_WORK_DIR}/host_example-pc)
# The C host: compiled as C99 by the C compiler. A plain C link is what a C host does; an
# instrumented build needs its sanitizers' C++ runtime parts, which only the C++ driver links.
run("consumer_c compile (pkg-config)" ${VQ_CC} ${cxx_flags} -std=c99 -pedantic -Wall -Wextra
  -c ${consumer_src}/consumer_c.c ${pc_flags} -o ${VQ_WORK_DIR}/consumer_c.o)
set(c_linker ${VQ_CC})
if(VQ_CXX_FLAGS MATCHES "-fsanitize")
  set(c_linker ${VQ_CXX})
endif()
run("consumer_c link (pkg-config)" ${c_linker} ${cxx_flags} ${VQ_WORK_DIR}/consumer_c.o
  ${pc_flags} ${exe_linker_flags} -Wl,-rpath,${libdir} -o ${VQ_WORK_DIR}/consumer_c-pc)
run("consumer_c (pkg-config)" ${emulator} ${VQ_WORK_DIR}/consumer_c-pc)
if(NOT run_output MATCHES "consumer_c: ok")
  message(FATAL_ERROR "consumer_c (pkg-config) printed:\n${run_output}")
endif()
if(have_mot)
  run("pkg-config VqSORTmot" ${pkg_config} --cflags --libs VqSORTmot)
  separate_arguments(mot_flags UNIX_COMMAND "${run_output}")
  run("consumer_mot compile (pkg-config)" ${VQ_CC} ${cxx_flags} -std=c99 -pedantic -Wall -Wextra
    -c ${consumer_src}/consumer_mot.c ${mot_flags} -o ${VQ_WORK_DIR}/consumer_mot.o)
  run("consumer_mot link (pkg-config)" ${c_linker} ${cxx_flags} ${VQ_WORK_DIR}/consumer_mot.o
    ${mot_flags} ${exe_linker_flags} -Wl,-rpath,${libdir} -o ${VQ_WORK_DIR}/consumer_mot-pc)
  run("consumer_mot (pkg-config)" ${emulator} ${VQ_WORK_DIR}/consumer_mot-pc)
  if(NOT run_output MATCHES "consumer_mot: ok")
    message(FATAL_ERROR "consumer_mot (pkg-config) printed:\n${run_output}")
  endif()
endif()
message(STATUS "installed package consumed through find_package and pkg-config")
