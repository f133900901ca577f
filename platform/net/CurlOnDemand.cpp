// libcurl, loaded the first time the layer calls it. With its TLS, Kerberos, LDAP and SSH
// libraries it is the largest part of a start that makes no request; the layer's own code calls
// the functions below, which take their counterparts from the library on first use.
//
// Hidden: they serve this layer's calls only, and never stand in for the library's own entry
// points toward another library that loads it.

#include <curl/curl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/modules/OnDemandModule.hpp"

#pragma GCC visibility push(hidden)

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_assign) multi_assign;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
};

template <class F>
void bind(F& function, const char* name) {
  function = ltv::modules::libraryFunction<F>(kLibrary, name);
}

// The library is a dependency of the program like any other: without it nothing can go on.
const Curl& curl() {
  static const Curl functions = [] {
    Curl c{};
    try {
      bind(c.global_init, "curl_global_init");
      bind(c.easy_init, "curl_easy_init");
      bind(c.easy_setopt, "curl_easy_setopt");
      bind(c.easy_getinfo, "curl_easy_getinfo");
      bind(c.easy_cleanup, "curl_easy_cleanup");
      bind(c.easy_strerror, "curl_easy_strerror");
      bind(c.free, "curl_free");
      bind(c.slist_append, "curl_slist_append");
      bind(c.slist_free_all, "curl_slist_free_all");
      bind(c.multi_init, "curl_multi_init");
      bind(c.multi_add_handle, "curl_multi_add_handle");
      bind(c.multi_remove_handle, "curl_multi_remove_handle");
      bind(c.multi_setopt, "curl_multi_setopt");
      bind(c.multi_assign, "curl_multi_assign");
      bind(c.multi_socket_action, "curl_multi_socket_action");
      bind(c.multi_perform, "curl_multi_perform");
      bind(c.multi_poll, "curl_multi_poll");
      bind(c.multi_wakeup, "curl_multi_wakeup");
      bind(c.multi_info_read, "curl_multi_info_read");
      bind(c.multi_cleanup, "curl_multi_cleanup");
      bind(c.url, "curl_url");
      bind(c.url_set, "curl_url_set");
      bind(c.url_get, "curl_url_get");
      bind(c.url_cleanup, "curl_url_cleanup");
    } catch (const ltv::modules::ModuleError& e) {
      std::fprintf(stderr, "%s\n", e.what());
      std::abort();
    }
    return c;
  }();
  return functions;
}

// An option's number tells the type of its argument (CURLOPTTYPE_* plus its index, below 10000).
int optionType(int option) { return option / 10000 * 10000; }

// Passes the one argument of an option on with the type its number gives.
template <class Set, class Handle, class Option>
auto setOption(Set set, Handle* handle, Option option, va_list& args) {
  switch (optionType(option)) {
    case CURLOPTTYPE_LONG: return set(handle, option, va_arg(args, long));
    case CURLOPTTYPE_OFF_T: return set(handle, option, va_arg(args, curl_off_t));
    case CURLOPTTYPE_FUNCTIONPOINT: return set(handle, option, va_arg(args, void (*)()));
    default: return set(handle, option, va_arg(args, void*));  // objects, strings, blobs
  }
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return curl().global_init(flags); }
CURL* curl_easy_init() { return curl().easy_init(); }

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  const CURLcode result = setOption(curl().easy_setopt, handle, option, args);
  va_end(args);
  return result;
}

// Every kind of information is answered through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  const CURLcode result = curl().easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return result;
}

void curl_easy_cleanup(CURL* handle) { curl().easy_cleanup(handle); }
const char* curl_easy_strerror(CURLcode code) { return curl().easy_strerror(code); }
void curl_free(void* pointer) { curl().free(pointer); }
curl_slist* curl_slist_append(curl_slist* list, const char* text) { return curl().slist_append(list, text); }
void curl_slist_free_all(curl_slist* list) { curl().slist_free_all(list); }
CURLM* curl_multi_init() { return curl().multi_init(); }
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) { return curl().multi_add_handle(multi, handle); }
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) { return curl().multi_remove_handle(multi, handle); }
CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  va_list args;
  va_start(args, option);
  const CURLMcode result = setOption(curl().multi_setopt, multi, option, args);
  va_end(args);
  return result;
}
CURLMcode curl_multi_assign(CURLM* multi, curl_socket_t socket, void* data) {
  return curl().multi_assign(multi, socket, data);
}
CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int mask, int* running) {
  return curl().multi_socket_action(multi, socket, mask, running);
}
CURLMcode curl_multi_perform(CURLM* multi, int* running) { return curl().multi_perform(multi, running); }
CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeoutMs, int* ready) {
  return curl().multi_poll(multi, extra, count, timeoutMs, ready);
}
CURLMcode curl_multi_wakeup(CURLM* multi) { return curl().multi_wakeup(multi); }
CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) { return curl().multi_info_read(multi, queued); }
CURLMcode curl_multi_cleanup(CURLM* multi) { return curl().multi_cleanup(multi); }
CURLU* curl_url() { return curl().url(); }
CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  return curl().url_set(url, part, content, flags);
}
CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  return curl().url_get(url, part, content, flags);
}
void curl_url_cleanup(CURLU* url) { curl().url_cleanup(url); }

}  // extern "C"

#pragma GCC visibility pop
