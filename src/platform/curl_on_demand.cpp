// The libcurl functions the HTTP client calls, taken from the library at the first request: the
// library and the twenty it brings along cost the start a good part of its loading time, and
// nothing at start-up needs them. Without the library every request fails as one that could not
// make a client (a line in the log says why).
#include <cstdarg>

#include <curl/curl.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>

#include "platform/on_demand.h"

static_assert(OPENSSL_VERSION_MAJOR == 3, "the on-demand name below is OpenSSL 3's");

namespace {

molarix::OnDemandLibrary curl("libcurl.so.4");  // the name of every libcurl 7 and 8
molarix::OnDemandLibrary ssl("libssl.so.3");

}  // namespace

// Resolves `name` once in `library`; `real` is null when it is missing.
#define FROM(library, name) static auto* const real = library.function<decltype(name)>(#name)

extern "C" {

CURLcode curl_global_init(long flags) {
    FROM(curl, curl_global_init);
    return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    FROM(curl, curl_easy_init);
    return real ? real() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
    FROM(curl, curl_easy_cleanup);
    if (real) real(handle);
}

void curl_easy_reset(CURL* handle) {
    FROM(curl, curl_easy_reset);
    if (real) real(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
    FROM(curl, curl_easy_perform);
    return real ? real(handle) : CURLE_FAILED_INIT;
}

// The one argument after the option is read by the option's type group, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    FROM(curl, curl_easy_setopt);
    if (!real) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode code;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        code = real(handle, option, va_arg(args, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        code = real(handle, option, va_arg(args, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        code = real(handle, option, va_arg(args, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        code = real(handle, option, va_arg(args, curl_off_t));
    else
        code = real(handle, option, va_arg(args, void*));
    va_end(args);
    return code;
}

// Every kind of information is answered through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    FROM(curl, curl_easy_getinfo);
    if (!real) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    const CURLcode code = real(handle, info, va_arg(args, void*));
    va_end(args);
    return code;
}

const char* curl_easy_strerror(CURLcode code) {
    FROM(curl, curl_easy_strerror);
    return real ? real(code) : "the HTTP library cannot be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    FROM(curl, curl_slist_append);
    return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    FROM(curl, curl_slist_free_all);
    if (real) real(list);
}

void curl_free(void* p) {
    FROM(curl, curl_free);
    if (real) real(p);
}

CURLU* curl_url() {
    FROM(curl, curl_url);
    return real ? real() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
    FROM(curl, curl_url_cleanup);
    if (real) real(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
    FROM(curl, curl_url_set);
    return real ? real(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
    FROM(curl, curl_url_get);
    return real ? real(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

// Called by libcurl's TLS set-up only, once libcurl (and with it libssl) is loaded.
X509_STORE* SSL_CTX_get_cert_store(const SSL_CTX* context) {
    FROM(ssl, SSL_CTX_get_cert_store);
    return real ? real(context) : nullptr;
}

}  // extern "C"
