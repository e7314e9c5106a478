/*
 * Chooses, once per process, where HTTP requests find CA certificates. The SSL_CERT_FILE or
 * SSL_CERT_DIR environment wins. Otherwise libcurl's own existing locations give an empty store.
 * Otherwise the first known bundle on disk is used.
 */
#include "http/internal/trust_store.h"

#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace orvalin::http {

TrustStore choose_trust_store(const TrustInputs& in, const std::function<bool(const std::string&)>& exists) {
  if (!in.env_file.empty() || !in.env_dir.empty()) return TrustStore{in.env_file, in.env_dir};
  // The built-in directory counts only when no built-in file is set. If either one exists, no path
  // is named.
  if (!in.built_in_file.empty() ? exists(in.built_in_file) : !in.built_in_dir.empty() && exists(in.built_in_dir)) {
    return {};
  }
  for (std::string_view known : kKnownBundles) {
    std::string path(known);
    if (exists(path)) return TrustStore{std::move(path), {}};
  }
  return {};
}

const TrustStore& trust_store() {
  // Built at the first call, thread-safely, so later changes to the environment go unseen.
  static const TrustStore chosen = [] {
    auto env = [](const char* name) {
      const char* value = std::getenv(name);
      return std::string(value != nullptr ? value : "");
    };
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    TrustInputs in{env("SSL_CERT_FILE"), env("SSL_CERT_DIR"),
                   info != nullptr && info->cainfo != nullptr ? info->cainfo : "",
                   info != nullptr && info->capath != nullptr ? info->capath : ""};
    return choose_trust_store(in, [](const std::string& path) {
      std::error_code ec;
      // The error_code overload makes an unreadable path count as absent instead of throwing.
      return std::filesystem::exists(path, ec);
    });
  }();
  return chosen;
}

}  // namespace orvalin::http
