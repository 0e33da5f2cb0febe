// What a person reads of an answer that is not the server's JSON: a proxy's or a web server's
// error page is never shown as markup, and only an answer that is surely a proxy's is put on
// the proxy.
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

// The text of an error answer to a request a proxy forwarded (http:// through an HTTP proxy,
// no tunnel); none for any other answer, and for the server's JSON, which its callers read.
// Only what is surely the proxy's is put on the proxy: a 407, or a 401 that carries
// Proxy-Authenticate, asks for the proxy's credentials ("the proxy at HOST:PORT asks for
// credentials (407 Proxy Authentication Required)", or with credentials in the proxy's URL
// "the proxy at HOST:PORT refused the credentials given for it"). Any other page may be the
// server's, which the proxy passed on with or without a Via field: "the server at HOST:PORT
// answered 404 Not Found through the proxy at HOST2:PORT2: not found".
std::optional<std::string> proxy_answer_text(const TransferTrace& trace, int status,
                                             std::string_view content_type, std::string_view body);

// The proxy's answer asking for credentials, as above.
std::string proxy_credentials_text(const TransferTrace& trace, int status);

}  // namespace tarnwick_core::tls
