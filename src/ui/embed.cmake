# Turns every file under WEB_DIR into bytes of a generated C++ source, so the executable never
# reads its page, style sheet, script or catalogue from disk. Each file is stored as `gzip -9n`
# writes it (no name, no time stamp: the same sources give the same bytes), which is the form
# a browser is sent; the plain bytes are made from it at run time when first asked for.
#
#   cmake -DWEB_DIR=<folder> -DPREFIX=web -DOUT=<file.cpp> -DGZIP=<gzip> -P embed.cmake
#
# Files are looked up by PREFIX + "/" + their path under WEB_DIR ("web/index.html").
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED WEB_DIR OR NOT DEFINED OUT OR NOT DEFINED PREFIX OR NOT DEFINED GZIP)
  message(FATAL_ERROR "embed.cmake needs WEB_DIR, PREFIX, OUT and GZIP")
endif()

set(files "")
if(IS_DIRECTORY "${WEB_DIR}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
  list(SORT files)
endif()

set(packed "${OUT}.gz.tmp")
set(arrays "")
set(entries "")
set(i 0)
foreach(rel IN LISTS files)
  execute_process(COMMAND "${GZIP}" -9n -c "${WEB_DIR}/${rel}" OUTPUT_FILE "${packed}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "embed.cmake: gzip failed on ${rel}: ${rc}")
  endif()
  file(SIZE "${WEB_DIR}/${rel}" size)
  file(SIZE "${packed}" packedSize)
  file(READ "${packed}" hex HEX)
  # Two hex digits per byte; a trailing 0 keeps the array non-empty.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "alignas(8) constexpr unsigned char kFile${i}[] = {\n${bytes}0};\n\n")
  # The name becomes a C++ string literal; escape what could end it.
  string(REPLACE "\\" "\\\\" cname "${PREFIX}/${rel}")
  string(REPLACE "\"" "\\\"" cname "${cname}")
  string(APPEND entries "    {\"${cname}\", kFile${i}, ${packedSize}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(REMOVE "${packed}")

set(content "// Generated from the folder web/ by embed.cmake at build time. Do not edit.
#include \"ui/embedded.hpp\"

namespace corvane::ui {
namespace {

${arrays}// Sorted by name; the empty last row keeps the array non-empty.
constexpr StoredFile kStored[] = {
${entries}    {},
};

}  // namespace

std::span<const StoredFile> StoredFiles() { return std::span(kStored, ${i}); }

}  // namespace corvane::ui
")

# Rewrite only on change, so an unchanged tree does not relink the executable.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
