# Cross build for macOS 13 and later on Apple silicon, from Linux, with Zig's
# clang (clang 16 with libc++, and the macOS libc headers and libSystem stubs
# that Zig carries). tools/cross-macos.sh installs Zig and uses this file; by
# hand:
#   cmake -S . -B build-macos --toolchain cmake/macos-arm64-zig.cmake -DQUILLORA_ZIG=/path/to/zig
# The project asks nothing of this file beyond a Darwin arm64 compiler: any
# other toolchain file that names one (an osxcross clang, say) works as well.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
# Darwin 22 is macOS 13.
set(CMAKE_SYSTEM_VERSION 22.0)

if(NOT QUILLORA_ZIG AND DEFINED ENV{QUILLORA_ZIG})
  set(QUILLORA_ZIG "$ENV{QUILLORA_ZIG}")
endif()
if(NOT QUILLORA_ZIG OR NOT EXISTS "${QUILLORA_ZIG}")
  message(FATAL_ERROR "Set QUILLORA_ZIG to the zig executable (tools/cross-macos.sh installs one)")
endif()
# try_compile() projects read this file again and need the same compiler.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLORA_ZIG)

# The target and the oldest macOS go with every compile and link: the Mach-O
# files then carry minos 13.0, as Xcode's -mmacosx-version-min=13.0 gives.
# CMake takes one program for each tool, so small scripts in the build folder
# stand for "zig cc", "zig c++", "zig ar" and "zig ranlib", and smooth over
# where Zig's driver differs from Apple's:
# - Zig's linker rejects -v, which CMake passes (-Wl,-v) to learn the
#   compiler's implicit link folders; nothing is lost by dropping it.
# - The host's binutils do not index Mach-O archives: LLVM's ar and ranlib,
#   which Zig carries, do. The Darwin rules pass ranlib Apple's
#   "-no_warning_for_no_symbols -c", which LLVM's does not know: its options
#   are dropped.
set(QUILLORA_ZIG_TARGET aarch64-macos.13.0)
if(NOT QUILLORA_ZIG_TOOLS)
  set(QUILLORA_ZIG_TOOLS "${CMAKE_BINARY_DIR}/zig-tools")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLORA_ZIG_TOOLS)
# file(CONFIGURE) writes only when the text changes: compiler caches that go
# by the compiler's time stamp keep their entries across configure runs.
foreach(driver cc c++)
  file(CONFIGURE OUTPUT "${QUILLORA_ZIG_TOOLS}/${driver}" @ONLY CONTENT [[
#!/bin/sh
for arg do
  shift
  case "$arg" in -Wl,-v) continue ;; esac
  set -- "$@" "$arg"
done
exec '@QUILLORA_ZIG@' @driver@ -target @QUILLORA_ZIG_TARGET@ "$@"
]])
endforeach()
file(CONFIGURE OUTPUT "${QUILLORA_ZIG_TOOLS}/ar" @ONLY CONTENT [[
#!/bin/sh
exec '@QUILLORA_ZIG@' ar "$@"
]])
file(CONFIGURE OUTPUT "${QUILLORA_ZIG_TOOLS}/ranlib" @ONLY CONTENT [[
#!/bin/sh
for arg do
  case "$arg" in -*) ;; *) exec '@QUILLORA_ZIG@' ranlib "$arg" ;; esac
done
exit 1
]])
foreach(tool cc c++ ar ranlib)
  file(CHMOD "${QUILLORA_ZIG_TOOLS}/${tool}" FILE_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_C_COMPILER "${QUILLORA_ZIG_TOOLS}/cc")
set(CMAKE_CXX_COMPILER "${QUILLORA_ZIG_TOOLS}/c++")
set(CMAKE_AR "${QUILLORA_ZIG_TOOLS}/ar" CACHE FILEPATH "Archiver" FORCE)
set(CMAKE_RANLIB "${QUILLORA_ZIG_TOOLS}/ranlib" CACHE FILEPATH "Archive indexer" FORCE)

# Nothing of the build machine's may be found as the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
