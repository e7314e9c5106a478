// Where TLS finds the certificates it trusts.
//
// libcurl looks for them where the system it was built on keeps them: its
// built-in bundle file and directory. A build of this package that carries
// its own libcurl (the release wheel, built on Debian) runs on systems that
// keep them elsewhere (the Red Hat family, SUSE, Alpine), where every
// HTTPS request would then fail to verify. So each transfer is given the
// trust store chosen once per process by `trust_store()`:
//   1. the file and directory named by SSL_CERT_FILE and SSL_CERT_DIR,
//      when either is set and not empty: the environment's usual way to
//      name a trust store;
//   2. else nothing (libcurl's built-in choice), when its bundle file
//      exists or it has none but a directory that exists;
//   3. else the first bundle file of `kKnownBundles` that exists;
//   4. else nothing, and verification fails as it would have.
// Verification itself is never turned off.
//
//   TrustStore t = choose_trust_store({.built_in_file = "/etc/ssl/certs/ca-certificates.crt"},
//                                     [](const std::string& p) { return p == "/etc/pki/tls/certs/ca-bundle.crt"; });
//   t.file == "/etc/pki/tls/certs/ca-bundle.crt", t.dir == ""
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace orvalin::http {

// The bundle files the common Linux distributions keep, in the order they
// are tried.
inline constexpr std::array<std::string_view, 6> kKnownBundles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, CentOS
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, CentOS 7
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/etc/ssl/cert.pem",                                  // Alpine
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
};

// What the choice reads: the two environment variables (empty when unset)
// and libcurl's built-in bundle file and directory (empty when it has none).
struct TrustInputs {
  std::string env_file;
  std::string env_dir;
  std::string built_in_file;
  std::string built_in_dir;
};

// What a transfer is given: a bundle file and a directory; empty means
// libcurl's own setting for that one.
struct TrustStore {
  std::string file;
  std::string dir;
};

// The choice above; `exists` says whether a path exists.
TrustStore choose_trust_store(const TrustInputs& in, const std::function<bool(const std::string&)>& exists);

// The choice for this process, made on first use from the environment,
// libcurl's built-in paths and the file system, and kept.
const TrustStore& trust_store();

}  // namespace orvalin::http
