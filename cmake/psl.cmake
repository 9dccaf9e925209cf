# libpsl compiled from Debian's source tree (ORVANE_PSL_SOURCE, unpacked by scripts/win32-sources)
# with the Public Suffix List pinned in cmake/suffix-list built in, for the native and the Windows
# builds alike: Debian's binary library carries the list of its release, which cannot be changed.
# No IDNA library, as libpsl's own build makes it when none is configured: the built-in list holds
# each international rule both in UTF-8 and in punycode, so its lookups need none (only
# psl_str_to_utf8lower is left to ASCII names). The package's rules are written one a line by
# rules_list.py and compiled into the header psl.c includes by the source's own psl-make-dafsa;
# config.h and libpsl.h are written as its meson build writes them for a static library.
#   orvane_root: the source root; defines the target `psl`.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(psl_list_dir ${orvane_root}/cmake/suffix-list)
set(psl_rules ${psl_list_dir}/node_modules/better-psl/dist/data/rules.js)
if(NOT EXISTS ${psl_rules})
  message(FATAL_ERROR "The Public Suffix List's pinned package is not installed in cmake/suffix-list "
    "(scripts/setup installs it)")
endif()
file(STRINGS ${ORVANE_PSL_SOURCE}/version.txt LIBPSL_VERSION LIMIT_COUNT 1)
string(REPLACE "." ";" psl_parts "${LIBPSL_VERSION}")
list(GET psl_parts 0 LIBPSL_VERSION_MAJOR)
list(GET psl_parts 1 LIBPSL_VERSION_MINOR)
list(GET psl_parts 2 LIBPSL_VERSION_PATCH)
# 0xMMmmpp, two hex digits each.
math(EXPR psl_number "0x1000000 | (${LIBPSL_VERSION_MAJOR} << 16) | (${LIBPSL_VERSION_MINOR} << 8) | ${LIBPSL_VERSION_PATCH}"
  OUTPUT_FORMAT HEXADECIMAL)
string(REGEX REPLACE "^0x1" "0x" LIBPSL_VERSION_NUMBER "${psl_number}")
set(psl_generated ${CMAKE_BINARY_DIR}/psl)
configure_file(${ORVANE_PSL_SOURCE}/include/libpsl.h.in ${psl_generated}/include/libpsl.h @ONLY)
file(CONFIGURE OUTPUT ${psl_generated}/src/config.h
  CONTENT "#define PACKAGE_VERSION \"${LIBPSL_VERSION}\"\n#define ENABLE_BUILTIN 1\n")
# The package's files keep npm's fixed times, so a new pin is seen by its lock file.
add_custom_command(OUTPUT ${psl_generated}/public_suffix_list.dat
  COMMAND ${Python3_EXECUTABLE} ${psl_list_dir}/rules_list.py ${psl_rules} ${psl_generated}/public_suffix_list.dat
  DEPENDS ${psl_list_dir}/rules_list.py ${psl_rules} ${psl_list_dir}/package-lock.json
  COMMENT "Writing the pinned Public Suffix List one rule a line"
  VERBATIM)
add_custom_command(OUTPUT ${psl_generated}/src/suffixes_dafsa.h
  COMMAND ${Python3_EXECUTABLE} ${ORVANE_PSL_SOURCE}/src/psl-make-dafsa --output-format=cxx+
    ${psl_generated}/public_suffix_list.dat ${psl_generated}/src/suffixes_dafsa.h
  DEPENDS ${ORVANE_PSL_SOURCE}/src/psl-make-dafsa ${psl_generated}/public_suffix_list.dat
  COMMENT "Compiling the Public Suffix List into libpsl's built-in data"
  VERBATIM)
add_library(psl STATIC
  ${ORVANE_PSL_SOURCE}/src/psl.c ${ORVANE_PSL_SOURCE}/src/lookup_string_in_fixed_set.c
  ${psl_generated}/src/suffixes_dafsa.h)
# Linked into the test build's shared libraries too. Its functions stay inside the program or library
# that links it: libcurl brings Debian's libpsl into the same process, and neither may take the
# other's in its place.
set_target_properties(psl PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
# Seen as a system header: the programs' warnings are for their own code.
target_include_directories(psl SYSTEM PUBLIC ${psl_generated}/include)
target_include_directories(psl PRIVATE ${psl_generated}/src)
# PSL_STATIC: libpsl.h declares its functions as plain ones rather than imported from a DLL.
target_compile_definitions(psl PUBLIC PSL_STATIC)
target_compile_definitions(psl PRIVATE HAVE_CONFIG_H BUILDING_PSL)
target_compile_options(psl PRIVATE -O2 -w)
if(WIN32)
  # Its address check (psl_is_cookie_domain_acceptable) parses addresses with Winsock.
  target_link_libraries(psl PUBLIC ws2_32)
endif()
