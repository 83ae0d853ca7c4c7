# vqsort_check_sources(<dir> <glob> <files...>): the build lists its sources by name, so that a
# stray file never slips into a target; this fails the configure step instead when a file
# under <dir> matching <glob> is in no list (a new file that was forgotten).
function(vqsort_check_sources dir pattern)
  file(GLOB present RELATIVE ${dir} ${dir}/${pattern})
  foreach(f ${present})
    if(NOT f IN_LIST ARGN)
      message(FATAL_ERROR "${dir}/${f} is in no source list: add it to the CMakeLists.txt there")
    endif()
  endforeach()
endfunction()
