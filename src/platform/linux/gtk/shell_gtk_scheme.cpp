// The pages' URI scheme: vostrel://localhost/<key> answered from the
// compiled-in page-file table, decoded per request.

#include <libsoup/soup.h>

#include "platform/linux/gtk/shell_gtk_internal.h"

namespace vostrel::gtk_shell {
namespace {

// Shared by every request to the scheme; WebKit frees it through the destroy callback given in
// register_page_scheme. A null page_files makes each request end as not found.
struct SchemeState {
  std::shared_ptr<const PageFiles> page_files;
};

// Every failure, including a caught exception, reaches the page as a G_IO_ERROR_NOT_FOUND error
// carrying `what` in its message. The request takes no ownership of the error, so it is freed
// here.
void finish_not_found(WebKitURISchemeRequest* request, const std::string& what) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no file: %s", what.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Runs on each vostrel request. It maps the path to a table key, looks the key up, and answers
// with the bytes and headers, or with not found.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  try {
    auto* state = static_cast<SchemeState*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::string prefix = std::string(kPageScheme) + "://" + std::string(kPageHost) + "/";
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!uri || !path || !std::string_view(uri).starts_with(prefix) || !state->page_files) {
      finish_not_found(request, uri ? uri : "");
      return;
    }
    std::string key = path;
    // Keys keep their leading slash, so the root maps to the index page: ".../" becomes
    // "/index.html", and ".../app.js" stays "/app.js".
    if (key == "/") key = "/index.html";
    auto bytes = state->page_files->lookup(key);
    if (!bytes) {
      finish_not_found(request, key);
      return;
    }
    const std::string type(page_content_type(key));
    // Read before the move below empties `bytes`.
    const gsize size = bytes->size();
    // The vector moves to the heap, and the GBytes deletes it when its last reference drops. The
    // memory stream keeps its own reference, so releasing `body` right after is allowed.
    auto* owned = new std::vector<uint8_t>(std::move(*bytes));
    GBytes* body = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer v) { delete static_cast<std::vector<uint8_t>*>(v); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    g_bytes_unref(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // Content-Type is set in the headers too, because this header set is what the response
    // carries. no-store keeps WebKit from answering later loads from its cache.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  } catch (...) {
    finish_not_found(request, "internal error");
  }
}

}  // namespace

// Marking the scheme secure and CORS-enabled lets its pages count as a secure context and make
// cross-origin requests, which the Access-Control-Allow-Origin header in serve then answers.
void register_page_scheme(WebKitWebContext* context, std::shared_ptr<const PageFiles> page_files) {
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve,
                                         new SchemeState{std::move(page_files)},
                                         [](gpointer data) { delete static_cast<SchemeState*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace vostrel::gtk_shell
