// Serving files from disk: the static tree under "/static/" and single
// named files (skill downloads), with validators, conditional requests and
// byte ranges.
#pragma once
#include <string>

#include "respond.h"

// The "/static/" route: strips the prefix and serves the directory "static".
http::Handler staticHandler(std::string root = "static");

// Serves the file at path for the request (404/403/500 when it can't be opened).
Task<void> serveFile(ResponseWriter& w, Request& r, const std::string& path);
