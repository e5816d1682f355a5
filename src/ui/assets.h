#pragma once
// The page's files, built into the executable.

#include <string_view>

namespace tarn::ui {

struct Asset {
    std::string_view contentType;
    std::string_view body;
};

// The file served at `path`: "/" gives index.html; "/app.js", "/style.css" and "/logo.webp" give
// those files. Anything else gives nullptr.
const Asset* findAsset(std::string_view path);

}  // namespace tarn::ui
