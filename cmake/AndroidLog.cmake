# Finds the Android log library and defines the imported target AndroidLog::log.
# On Android it is the NDK's liblog; on a Linux host Debian's android-liblog-dev, whose header
# lives under /usr/include/android and whose library under /usr/lib/<triplet>/android.
if(TARGET AndroidLog::log)
  return()
endif()

if(ANDROID)
  find_library(ANDROID_LOG_LIBRARY log)
  set(ANDROID_LOG_INCLUDE_DIR "")
else()
  find_path(ANDROID_LOG_INCLUDE_DIR android/log.h
    PATHS /usr/include/android
    PATH_SUFFIXES android
    NO_DEFAULT_PATH)
  find_path(ANDROID_LOG_INCLUDE_DIR android/log.h PATH_SUFFIXES android)
  set(_vq_triplet_dirs)
  if(CMAKE_LIBRARY_ARCHITECTURE)
    list(APPEND _vq_triplet_dirs /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
  endif()
  find_library(ANDROID_LOG_LIBRARY NAMES log
    PATHS ${_vq_triplet_dirs}
    NO_DEFAULT_PATH)
endif()

if(NOT ANDROID_LOG_LIBRARY OR (NOT ANDROID AND NOT ANDROID_LOG_INCLUDE_DIR))
  message(FATAL_ERROR
    "The Android log library was not found. On Debian install the package android-liblog-dev "
    "(apt-get install android-liblog-dev; for arm64 cross builds android-liblog-dev:arm64), "
    "or run scripts/setup.sh as root.")
endif()

add_library(AndroidLog::log UNKNOWN IMPORTED)
set_target_properties(AndroidLog::log PROPERTIES IMPORTED_LOCATION "${ANDROID_LOG_LIBRARY}")
if(ANDROID_LOG_INCLUDE_DIR)
  set_target_properties(AndroidLog::log PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ANDROID_LOG_INCLUDE_DIR}")
endif()
get_filename_component(ANDROID_LOG_LIBRARY_DIR "${ANDROID_LOG_LIBRARY}" DIRECTORY)
