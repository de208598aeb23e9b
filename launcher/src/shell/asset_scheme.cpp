// The app-local scheme: every request is answered from the asset table, with
// the fallback rule, the content type of the served key and, on HTML, the
// completed content-security policy.
#include <string>

#include "shell/app_state.h"
#include "shell/bridge.h"
#include "shell/gptr.h"

namespace talmor::shell {
namespace {

// Every refusal of this scheme, a foreign origin or a missing asset alike, reaches the page as a
// GIO not-found error carrying the text.
void fail_request(WebKitURISchemeRequest* request, const std::string& text) {
    const auto error = adopt(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// Registered by serve_assets with the App::State as data, so that state must stay alive as long as
// the web context can call it; the answer is a 200 response built from the asset's bytes.
void on_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& state = *static_cast<App::State*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // origin_of lower-cases scheme and host, so only an address on kOrigin is served and the check
    // happens before any asset lookup.
    if (uri == nullptr || origin_of(uri) != kOrigin) {
        fail_request(request, std::string("not an address of the app-local origin: ") +
                                  (uri != nullptr ? uri : ""));
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request without a path is looked up as "/".
    auto served = resolve_asset(*state.ctx.assets, path != nullptr ? path : "/");
    if (!served) {
        fail_request(request, "no asset for " + std::string(path != nullptr ? path : "/"));
        return;
    }
    // The type comes from the key that was served, not the requested path.
    const std::string type(content_type_for(served->key));
    // Case-sensitive suffix test: "index.html" matches, "a.HTML" and "a.htm" do not; the length
    // check keeps compare from throwing on keys under five characters.
    const bool html =
        served->key.size() >= 5 && served->key.compare(served->key.size() - 5, 5, ".html") == 0;

    // The asset bytes move into a heap string the GBytes owns, deleted by the free function when
    // its last reference goes, so the stream may outlive this call without a copy.
    auto* bytes_owner = new std::string(std::move(served->bytes));
    const auto bytes = adopt(g_bytes_new_with_free_func(
        bytes_owner->data(), bytes_owner->size(),
        [](gpointer p) { delete static_cast<std::string*>(p); }, bytes_owner));
    const auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    const auto response = adopt(webkit_uri_scheme_response_new(
        stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    // These headers replace all others, so the content type goes here too; the
    // response takes them over.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // The policy is sent only for HTML and only when one is configured; with completion off,
    // complete_csp gets an empty hash list.
    if (html && !state.ctx.security.csp.empty()) {
        const auto hashes = state.ctx.security.csp_completion
                                ? script_hashes(*state.ctx.assets, served->key)
                                : std::vector<std::string>{};
        const std::string csp = complete_csp(state.ctx.security.csp, hashes);
        soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// The null destroy function means the web context never frees the state; registering the scheme as
// secure and CORS-enabled lets WebKit treat its pages like https and allow cross-origin requests
// to it.
void serve_assets(App::State& state) {
    const std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(state.web_context.get(), scheme.c_str(), on_request,
                                           &state, nullptr);
    WebKitSecurityManager* security =
        webkit_web_context_get_security_manager(state.web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace talmor::shell
