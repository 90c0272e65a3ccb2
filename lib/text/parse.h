// The former name of text/strings.h (trimSpace, parseInt64); include that.
#pragma once
#include "text/strings.h"
