#pragma once
// Static files of the front-end and the API documentation.
#include <filesystem>
#include <string_view>

#include "request/http.h"

namespace velmor::api {

// Serves `path` (decoded, '/'-separated) below `root` as a single-page
// application: a name that does not exist gets the top "index.html", a
// directory its own "index.html". Nothing outside `root` is ever served:
// ".." cannot climb above it and symbolic links that lead out are refused.
// Answers with the content type, Last-Modified, If-Modified-Since (304) and
// single byte ranges (206, 416).
void ServeStatic(request::ResponseWriter& w, const request::HttpRequest& r,
                 const std::filesystem::path& root, std::string_view path);

// The text of the router's plain 404.
inline constexpr std::string_view kNotFoundText = "404 page not found\n";
void WriteNotFound(request::ResponseWriter& w);

}  // namespace velmor::api
