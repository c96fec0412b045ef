# The H3 grid library (v4, the reference C implementation), built statically
# from the source archive of PyPI's `h3` package, which carries the library with
# its own CMake build under src/h3lib. Nothing of it lives in this repository.
#
#   TRAKELO_H3_SOURCE_DIR (CMake or environment): an unpacked copy to use
#     instead (the archive's root or its src/h3lib); no network then.
#   TRAKELO_CACHE_DIR (environment): where the verified archive is kept, so a
#     second build needs no network (default: $XDG_CACHE_HOME/trakelo or
#     ~/.cache/trakelo).
include(ExternalProject)

set(TRAKELO_H3_VERSION 4.5.0)
set(TRAKELO_H3_SHA256 a1e279a1674fc799445c710e35bc4b1b388a406c881d8b5e59a9b8bebeb5bb43)

if(NOT TRAKELO_H3_SOURCE_DIR AND DEFINED ENV{TRAKELO_H3_SOURCE_DIR})
  set(TRAKELO_H3_SOURCE_DIR "$ENV{TRAKELO_H3_SOURCE_DIR}")
endif()
set(TRAKELO_H3_SOURCE_DIR "${TRAKELO_H3_SOURCE_DIR}" CACHE PATH "Unpacked H3 source (sdist root or its src/h3lib)")

if(TRAKELO_H3_SOURCE_DIR)
  if(EXISTS "${TRAKELO_H3_SOURCE_DIR}/src/h3lib/CMakeLists.txt")
    set(_h3_lib_dir "${TRAKELO_H3_SOURCE_DIR}/src/h3lib")
  elseif(EXISTS "${TRAKELO_H3_SOURCE_DIR}/CMakeLists.txt" AND EXISTS "${TRAKELO_H3_SOURCE_DIR}/VERSION")
    set(_h3_lib_dir "${TRAKELO_H3_SOURCE_DIR}")
  else()
    message(FATAL_ERROR "TRAKELO_H3_SOURCE_DIR=${TRAKELO_H3_SOURCE_DIR} holds no H3 library "
                        "(expected src/h3lib/CMakeLists.txt or CMakeLists.txt with VERSION)")
  endif()
else()
  if(DEFINED ENV{TRAKELO_CACHE_DIR})
    set(_h3_cache "$ENV{TRAKELO_CACHE_DIR}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(_h3_cache "$ENV{XDG_CACHE_HOME}/trakelo")
  elseif(DEFINED ENV{HOME})
    set(_h3_cache "$ENV{HOME}/.cache/trakelo")
  else()
    set(_h3_cache "${CMAKE_BINARY_DIR}/_cache")
  endif()
  execute_process(
    COMMAND "${Python_EXECUTABLE}" "${CMAKE_CURRENT_LIST_DIR}/../tools/fetch_h3.py"
            ${TRAKELO_H3_VERSION} ${TRAKELO_H3_SHA256} "${_h3_cache}"
    OUTPUT_VARIABLE _h3_archive OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE _h3_err RESULT_VARIABLE _h3_rc)
  if(NOT _h3_rc EQUAL 0)
    message(FATAL_ERROR "Could not obtain the H3 library source (h3==${TRAKELO_H3_VERSION} from PyPI):\n"
                        "${_h3_err}\nSet TRAKELO_H3_SOURCE_DIR to an unpacked copy of its sdist to build offline.")
  endif()
  file(SHA256 "${_h3_archive}" _h3_digest)
  if(NOT _h3_digest STREQUAL TRAKELO_H3_SHA256)
    message(FATAL_ERROR "${_h3_archive}: sha256 ${_h3_digest}, expected ${TRAKELO_H3_SHA256}")
  endif()
  set(_h3_unpacked "${CMAKE_BINARY_DIR}/_h3/src")
  set(_h3_lib_dir "${_h3_unpacked}/h3-${TRAKELO_H3_VERSION}/src/h3lib")
  if(NOT EXISTS "${_h3_lib_dir}/CMakeLists.txt")
    file(REMOVE_RECURSE "${_h3_unpacked}")
    file(ARCHIVE_EXTRACT INPUT "${_h3_archive}" DESTINATION "${_h3_unpacked}")
  endif()
endif()

# Used from its build tree: the library and the configured h3api.h.
set(_h3_build "${CMAKE_BINARY_DIR}/_h3/build")
set(_h3_library "${_h3_build}/lib/${CMAKE_STATIC_LIBRARY_PREFIX}h3${CMAKE_STATIC_LIBRARY_SUFFIX}")
set(_h3_include "${_h3_build}/src/h3lib/include")
set(_h3_args
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
  -DBUILD_SHARED_LIBS=OFF
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DCMAKE_C_VISIBILITY_PRESET=hidden
  -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF -DBUILD_FUZZERS=OFF -DBUILD_FILTERS=OFF
  -DBUILD_GENERATORS=OFF -DENABLE_COVERAGE=OFF -DENABLE_DOCS=OFF -DENABLE_FORMAT=OFF
  -DENABLE_LINTING=OFF -DENABLE_WARNINGS=OFF)
if(CCACHE_PROGRAM)
  list(APPEND _h3_args -DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
endif()
ExternalProject_Add(trakelo_h3_build
  SOURCE_DIR "${_h3_lib_dir}"
  BINARY_DIR "${_h3_build}"
  CMAKE_ARGS ${_h3_args}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target h3 --config Release
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS "${_h3_library}")

file(MAKE_DIRECTORY "${_h3_include}")
add_library(trakelo_h3 STATIC IMPORTED GLOBAL)
set_target_properties(trakelo_h3 PROPERTIES
  IMPORTED_LOCATION "${_h3_library}"
  INTERFACE_INCLUDE_DIRECTORIES "${_h3_include}")
find_library(TRAKELO_M_LIB m)
if(TRAKELO_M_LIB)
  set_property(TARGET trakelo_h3 PROPERTY INTERFACE_LINK_LIBRARIES ${TRAKELO_M_LIB})
endif()
add_dependencies(trakelo_h3 trakelo_h3_build)
