# The hardening a Debian build gets (fortified functions, stack protector,
# read-only relocations bound at start), taken from dpkg-buildflags so that
# the package is built the way the distribution builds its own. Its -O and
# -g choices are left to CMAKE_BUILD_TYPE; the fortified functions need an
# optimising build, so unoptimised and sanitizer builds go without.
option(QUILLORA_DPKG_BUILDFLAGS "Add the hardening flags of dpkg-buildflags (Linux, optimised builds)" ON)
find_program(QUILLORA_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags)
if(QUILLORA_DPKG_BUILDFLAGS AND QUILLORA_DPKG_BUILDFLAGS_PROGRAM AND CMAKE_SYSTEM_NAME STREQUAL "Linux"
   AND NOT QUILLORA_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(QUILLORA_HARDENING_FLAGS "")
  foreach(kind CPPFLAGS CXXFLAGS CFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${QUILLORA_DPKG_BUILDFLAGS_PROGRAM} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed)
      continue()
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*)$")
    if(kind STREQUAL "LDFLAGS")
      add_link_options(${flags})
    elseif(kind STREQUAL "CFLAGS")
      add_compile_options("$<$<COMPILE_LANGUAGE:C>:${flags}>")
    elseif(kind STREQUAL "CXXFLAGS")
      add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${flags}>")
    else()
      add_compile_options(${flags})
    endif()
    list(APPEND QUILLORA_HARDENING_FLAGS ${flags})
  endforeach()
  list(REMOVE_DUPLICATES QUILLORA_HARDENING_FLAGS)
  message(STATUS "Hardening flags from dpkg-buildflags: ${QUILLORA_HARDENING_FLAGS}")
endif()
