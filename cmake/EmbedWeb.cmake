# Builds the page's four files from web/ into the executable as generated C++ source, so that the
# browser interface never reads a file from disk at run time.
#
# Included from CMake: tarn_embed_web(<target>) adds the generated source to <target>.
# Run as a script (cmake -P) with WEB_DIR and OUT set: writes the source file.

set(TARN_WEB_FILES index.html app.js style.css logo.webp)

if(CMAKE_SCRIPT_MODE_FILE)
  set(body "// Generated from the files in web/ at build time; do not edit.\n")
  string(APPEND body "#include \"ui/assets.h\"\n\n#include <array>\n\nnamespace tarn::ui {\nnamespace {\n\n")
  set(index 0)
  foreach(name ${TARN_WEB_FILES})
    file(READ "${WEB_DIR}/${name}" hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    # One element more than the file holds, so that an empty file still gives a valid array.
    string(APPEND body "constexpr char file${index}[${size} + 1] = {${bytes}'\\0'};\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND body [=[

struct Named {
    std::string_view path;
    Asset asset;
};

]=])
  string(APPEND body "const std::array<Named, 4> kAssets = {{\n")
  set(index 0)
  foreach(name ${TARN_WEB_FILES})
    if(name STREQUAL "index.html")
      set(path "/")
      set(type "text/html; charset=utf-8")
    elseif(name MATCHES "\\.js$")
      set(path "/${name}")
      set(type "text/javascript; charset=utf-8")
    elseif(name MATCHES "\\.css$")
      set(path "/${name}")
      set(type "text/css; charset=utf-8")
    else()
      set(path "/${name}")
      set(type "image/webp")
    endif()
    string(APPEND body "    {\"${path}\", {\"${type}\", {file${index}, sizeof file${index} - 1}}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND body [=[
}};

}  // namespace

const Asset* findAsset(std::string_view path) {
    for (const auto& a : kAssets) {
        if (a.path == path) return &a.asset;
    }
    return nullptr;
}

}  // namespace tarn::ui
]=])
  # Rewrite only on change, so that an unchanged page does not rebuild what depends on it.
  set(old "")
  if(EXISTS "${OUT}")
    file(READ "${OUT}" old)
  endif()
  if(NOT old STREQUAL body)
    file(WRITE "${OUT}" "${body}")
  endif()
  return()
endif()

function(tarn_embed_web target)
  set(web_dir ${PROJECT_SOURCE_DIR}/web)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp)
  set(inputs "")
  foreach(name ${TARN_WEB_FILES})
    list(APPEND inputs ${web_dir}/${name})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${web_dir} -DOUT=${out} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedWeb.cmake
    DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/EmbedWeb.cmake
    COMMENT "Embedding the page's files"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
