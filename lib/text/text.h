// Everything of the text library at once. New code includes the header of
// the part it uses instead: strings.h, duration.h, quote.h, utf8.h, time.h.
#pragma once
#include "text/duration.h"
#include "text/quote.h"
#include "text/strings.h"
#include "text/time.h"
#include "text/utf8.h"
