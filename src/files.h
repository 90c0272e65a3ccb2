// Small helpers for files and the errors of system calls.
#pragma once
#include <string>

#include "base/expected.h"

// strerror(e) with its first letter in lower case, to follow a colon:
// "open x: no such file or directory".
std::string errnoText(int e);

// The whole file at path. Errors: "open PATH: reason" or "read PATH:
// reason" (a directory fails the read with "is a directory" rather than
// reading as empty text).
base::Expected<std::string> readWholeFile(const std::string& path);
