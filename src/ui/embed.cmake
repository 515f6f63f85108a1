# Turns every file under WEB_DIR into bytes of a generated C++ source, so the executable never
# reads its page, style sheet, script or catalogue from disk.
#
#   cmake -DWEB_DIR=<folder> -DPREFIX=web -DOUT=<file.cpp> -P embed.cmake
#
# Files are looked up by PREFIX + "/" + their path under WEB_DIR ("web/index.html").
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED WEB_DIR OR NOT DEFINED OUT OR NOT DEFINED PREFIX)
  message(FATAL_ERROR "embed.cmake needs WEB_DIR, PREFIX and OUT")
endif()

set(files "")
if(IS_DIRECTORY "${WEB_DIR}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
  list(SORT files)
endif()

set(arrays "")
set(entries "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ "${WEB_DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  # Two hex digits per byte; a trailing 0 keeps the array non-empty for an empty file.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "alignas(8) const unsigned char kFile${i}[] = {\n${bytes}0};\n\n")
  # The name becomes a C++ string literal; escape what could end it.
  string(REPLACE "\\" "\\\\" cname "${PREFIX}/${rel}")
  string(REPLACE "\"" "\\\"" cname "${cname}")
  string(APPEND entries "    {\"${cname}\", kFile${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()

if(i EQUAL 0)
  set(entries "    {\"\", nullptr, 0},\n")
  set(count 0)
else()
  set(count ${i})
endif()

set(content "// Generated from the folder web/ by embed.cmake at build time. Do not edit.
#include \"ui/embedded.hpp\"

#include <cstddef>

namespace corvane::ui {
namespace {

${arrays}struct Entry {
  std::string_view name;
  const unsigned char* data;
  std::size_t size;
};

// Sorted by name.
const Entry kEntries[] = {
${entries}};
constexpr std::size_t kCount = ${count};

}  // namespace

std::optional<std::string_view> EmbeddedFile(std::string_view name) {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (kEntries[i].name == name) {
      return std::string_view(reinterpret_cast<const char*>(kEntries[i].data), kEntries[i].size);
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> EmbeddedNames() {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < kCount; ++i) names.push_back(kEntries[i].name);
  return names;
}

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
