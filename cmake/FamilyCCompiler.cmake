# vqsort_family_c_compiler(OUT): a C compiler of the same family as the C++ one, for the C
# example and the checks of the C interface. The toolchain's or the user's CMAKE_C_COMPILER when
# set (cross builds); else the C driver beside the C++ compiler (clang++ -> clang, g++ -> gcc,
# c++ -> cc), so that a sanitized build keeps one runtime. Not the system's default cc, which
# may be another family than the C++ compiler.
function(vqsort_family_c_compiler out)
  if(CMAKE_C_COMPILER)
    set(${out} ${CMAKE_C_COMPILER} PARENT_SCOPE)
    return()
  endif()
  get_filename_component(cxx_dir ${CMAKE_CXX_COMPILER} DIRECTORY)
  get_filename_component(cxx_name ${CMAKE_CXX_COMPILER} NAME)
  string(REGEX REPLACE "clang\\+\\+" "clang" cc_name "${cxx_name}")
  string(REGEX REPLACE "g\\+\\+" "gcc" cc_name "${cc_name}")
  string(REGEX REPLACE "c\\+\\+" "cc" cc_name "${cc_name}")
  find_program(VQSORT_FAMILY_CC NAMES ${cc_name} HINTS ${cxx_dir} NO_DEFAULT_PATH)
  find_program(VQSORT_FAMILY_CC NAMES ${cc_name} cc)
  set(${out} ${VQSORT_FAMILY_CC} PARENT_SCOPE)
endfunction()
