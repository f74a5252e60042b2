/*
 * Answers page loads on the app scheme from resources held in the executable. serve() filters the
 * method, resolves the address to a table entry through find_asset(), fetches its bytes and passes
 * them to respond(), which puts the same headers on assets and on the plain-text refusals of
 * respond_text(). register_asset_scheme() installs serve() as the callback, while is_app_origin()
 * tests addresses against the same scheme and host.
 */
#include "shell/asset_scheme.h"

#include <cstring>
#include <string_view>

#include "shell/page_assets.h"

namespace vantorel::shell {

namespace {

// The root is the start page, as a browser would ask for it.
const PageAsset* find_asset(const char* host, const char* path) {
  if (host == nullptr || std::strcmp(host, kAppHost) != 0 || path == nullptr) return nullptr;
  std::string_view wanted = std::strcmp(path, "/") == 0 ? "/index.html" : path;
  for (const PageAsset& asset : kPageAssets) {
    // The whole path must match, case included. The URI parser has already split off a query, so
    // /index.html?x=1 still finds /index.html.
    if (asset.path == wanted) return &asset;
  }
  return nullptr;
}

// WebKit ignores webkit_uri_scheme_response_set_content_type() once custom
// headers are set, so the type travels as a header beside the policy.
void respond(WebKitURISchemeRequest* request, int status, const char* reason, GBytes* body,
             const char* content_type) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void respond_text(WebKitURISchemeRequest* request, int status, const char* reason) {
  // The bytes are not copied, so the reason must outlive the response; callers pass string
  // literals.
  GBytes* body = g_bytes_new_static(reason, std::strlen(reason));
  respond(request, status, reason, body, "text/plain; charset=utf-8");
  g_bytes_unref(body);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A missing method is treated like GET. HEAD takes the same path as GET from here on.
  if (method != nullptr && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    respond_text(request, 405, "Method Not Allowed");
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  const PageAsset* asset = parsed ? find_asset(g_uri_get_host(parsed), g_uri_get_path(parsed)) : nullptr;
  // The asset points into kPageAssets, not into the parsed address, so it stays valid after this
  // release.
  if (parsed) g_uri_unref(parsed);
  GBytes* body = asset ? g_resources_lookup_data(asset->resource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)
                       : nullptr;
  // An unparsable address, an unknown path and a table entry without its resource all end here.
  if (body == nullptr) {
    respond_text(request, 404, "Not Found");
    return;
  }
  respond(request, 200, "OK", body, asset->content_type);
  g_bytes_unref(body);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
}

bool page_assets_present() {
  for (const PageAsset& asset : kPageAssets) {
    if (!g_resources_get_info(asset.resource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr)) {
      return false;
    }
  }
  return true;
}

bool is_app_origin(const char* uri) {
  if (uri == nullptr) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool same = scheme && host && g_ascii_strcasecmp(scheme, kAppScheme) == 0 &&
              std::strcmp(host, kAppHost) == 0 && g_uri_get_port(parsed) == -1 &&
              g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return same;
}

}  // namespace vantorel::shell
