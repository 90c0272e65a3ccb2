// The service's three kinds of answer: plain-text errors, JSON, HTML pages.
#pragma once
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

using http::Request;
using http::ResponseWriter;
using http::Task;

class Templates;
struct PageData;

// The plain-text error answer: the status, then the message and a line feed
// (http::plainError).
Task<void> httpError(ResponseWriter& w, std::string_view msg, int code);
// The router's own answer for a path nothing serves, for handlers that find
// no such thing either (http::notFound).
Task<void> notFound(ResponseWriter& w);

// A JSON answer: Content-Type application/json, the status, then body and a
// line feed in one write. body is handed over for sending: the line feed is
// appended to it in place, and the string keeps its memory, so a buffer kept
// for reuse (AnswerBuffer) can be taken back afterwards.
Task<void> writeJSON(ResponseWriter& w, int code, std::string&& body);
// The JSON answer's status and type without a body: what a payload that
// could not be encoded (json::Writer::ok() false) gets.
Task<void> writeJSONStatus(ResponseWriter& w, int code);

// The page `name` expanded with data, with the pages' security headers; a
// 500 "template rendering failed" when it can't be expanded.
Task<void> render(ResponseWriter& w, const Templates* templates, const std::string& name, const PageData& data);
