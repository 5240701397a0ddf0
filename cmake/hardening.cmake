# The hardening flags a distribution builds its packages with (Debian's
# `DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags`), plus stack clash protection and
# control-flow protection, which newer distributions add. Included for the release presets
# (VOSTREL_HARDEN); every target in the build gets them. The tool parses archives from strangers,
# so a fault that slips past its checks should end the process, not be exploited.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)

# _FORTIFY_SOURCE=3 also checks sizes only known at run time; it needs glibc 2.34 and a compiler
# with __builtin_dynamic_object_size. Elsewhere (MinGW-w64's headers stop at 2) level 2 is used.
set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3")
check_cxx_source_compiles("
#include <cstring>
#if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
#error level 3 not in effect
#endif
int main() { return 0; }" vostrel_fortify_3)
unset(CMAKE_REQUIRED_FLAGS)
if(vostrel_fortify_3)
  set(fortify_level 3)
else()
  set(fortify_level 2)
endif()

# Fortification works only in optimised code; the release presets build with -O3.
add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${fortify_level}
                    -fstack-protector-strong -Wformat -Werror=format-security)
# At link time too: where the C library has no stack protector and fortified functions of its own
# (MinGW-w64), this links GCC's libssp, which provides them.
add_link_options(-fstack-protector-strong)

# Control-flow protection is -fcf-protection on x86 (CET) and -mbranch-protection on 64-bit ARM
# (PAC and BTI). Stack clash protection on Linux: Windows programs probe every page of a large
# frame anyway (___chkstk_ms), and clang, which analyses the Windows build, has no such flag there.
set(optional_flags -fcf-protection -mbranch-protection=standard)
if(NOT WIN32)
  list(APPEND optional_flags -fstack-clash-protection)
endif()
foreach(flag ${optional_flags})
  string(MAKE_C_IDENTIFIER "vostrel_flag${flag}" flag_var)
  check_cxx_compiler_flag(${flag} ${flag_var})
  if(${flag_var})
    add_compile_options(${flag})
  endif()
endforeach()

if(WIN32)
  # ASLR with 64-bit addresses and DEP, stated rather than left to the linker's defaults.
  add_link_options(-Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
else()
  # Position-independent code, and relocations made read-only before main runs (BIND_NOW).
  add_compile_options(-fPIE)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  if(NOT VOSTREL_STATIC)
    add_link_options(-pie)
  endif()
endif()
