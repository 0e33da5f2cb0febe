// What a person reads of an answer that is not the server's JSON: a proxy's or a web server's
// error page is never shown as markup, and an answer a proxy made itself is put on the proxy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tls/transport_error.hpp"

namespace tarnwick_core::tls {

// Whether a body is JSON, by its Content-Type or, when that names none, by its first
// character.
bool is_json_body(std::string_view content_type, std::string_view body);

// Whether a body is HTML or XML, by its Content-Type or its first character.
bool is_markup_body(std::string_view content_type, std::string_view body);

// The gist of a text or markup body: the title of a page, else its first line of text, cut to
// its first sentence and to at most 160 characters, entities decoded, blanks folded, without
// "<" or ">", and without a leading status code (a title "500 Unable to connect" of a 500
// reads "Unable to connect"). Empty when there is no text.
std::string body_gist(std::string_view content_type, std::string_view body, int status);

// A body as an error text shows it: whole, unless it is markup, which only its gist stands for.
std::string shown_body(std::string_view content_type, std::string_view body, int status);

// "STATUS REASON" and the gist where there is one: "502 Bad Gateway: Bad gateway".
std::string status_with_gist(std::string_view status_text, std::string_view gist);

// The text of an answer that came from the proxy itself rather than the server, for a request
// that went through one; none for an answer of the server. Only a request the proxy forwarded
// (http:// through an HTTP proxy) gets an answer of the proxy's: a 407, or a 401 that carries
// Proxy-Authenticate, asks for the proxy's credentials ("the proxy at HOST:PORT asks for
// credentials (407 Proxy Authentication Required)", or with credentials in the proxy's URL
// "the proxy at HOST:PORT refused the credentials given for it"); any other error answer that
// is not JSON and carries no Via header (which a proxy puts on what it passes on) is the
// proxy's own page ("the proxy at HOST:PORT answered 500 Internal Server Error: Unable to
// connect").
std::optional<std::string> proxy_answer_text(const TransferTrace& trace, int status,
                                             std::string_view content_type, std::string_view body);

// The proxy's answer asking for credentials, as above.
std::string proxy_credentials_text(const TransferTrace& trace, int status);

}  // namespace tarnwick_core::tls
