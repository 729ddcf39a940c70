// The bare floor of the benchmarks that talk to the fake Google: one HTTPS request on a curl handle of its own, with
// nothing of ours around it.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace bench {

inline std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One HTTPS request to `url` trusting `ca`: a POST of `form` when it is given, a GET otherwise, with `bearer` as the
// access token when it is not empty. The answer body, empty unless the status is 200.
inline std::string bare_https(const std::string& url, const std::string& ca, const std::string* form,
                              const std::string& bearer) {
  CURL* h = curl_easy_init();
  std::string body;
  curl_slist* headers = nullptr;
  if (!bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (form) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
  }
  long status = 0;
  if (curl_easy_perform(h) != CURLE_OK) body.clear();
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return status == 200 ? body : std::string();
}

}  // namespace bench
