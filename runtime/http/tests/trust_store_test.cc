/*
 * Checks choose_trust_store against a table of cases. Each case gives trust inputs and the set of
 * paths that exist on the host, and the existence check is answered from that set alone, so no
 * real file system is read.
 */
#include "http/internal/trust_store.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace orvalin::http {
namespace {

constexpr const char* kDebian = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kFedora = "/etc/pki/tls/certs/ca-bundle.crt";
constexpr const char* kAlpine = "/etc/ssl/cert.pem";

TEST(TrustStoreTest, ChoosesTheEnvironmentThenLibcurlsOwnThenAKnownBundle) {
  // Debian-built inputs: empty environment fields, with Debian's bundle and directory as the
  // built-in paths; most cases reuse them and vary which bundles the host has.
  const TrustInputs debian_built{"", "", kDebian, "/etc/ssl/certs"};
  const struct {
    const char* name;
    TrustInputs in;
    std::set<std::string> present;
    // An expected store written as {} has both file and dir empty, as when the built-in Debian
    // bundle itself exists.
    TrustStore expected;
  } cases[] = {
      {"libcurl's own bundle exists", debian_built, {kDebian, kFedora}, {}},
      {"a Fedora host", debian_built, {kFedora, kAlpine}, {kFedora, ""}},
      {"an Alpine host", debian_built, {kAlpine}, {kAlpine, ""}},
      {"no bundle anywhere", debian_built, {}, {}},
      {"SSL_CERT_FILE wins", {"/opt/ca.pem", "", kDebian, ""}, {kDebian}, {"/opt/ca.pem", ""}},
      {"SSL_CERT_DIR alone", {"", "/opt/certs", kDebian, ""}, {kDebian}, {"", "/opt/certs"}},
      {"no built-in file, its directory exists", {"", "", "", "/etc/ssl/certs"}, {"/etc/ssl/certs", kFedora}, {}},
      {"no built-in paths at all", {"", "", "", ""}, {kFedora}, {kFedora, ""}},
  };
  for (const auto& c : cases) {
    TrustStore got = choose_trust_store(c.in, [&](const std::string& p) { return c.present.contains(p); });
    // Each failure carries the case name, so a failing row can be told from the others.
    EXPECT_EQ(got.file, c.expected.file) << c.name;
    EXPECT_EQ(got.dir, c.expected.dir) << c.name;
  }
}

}  // namespace
}  // namespace orvalin::http
