#include "sync/neighbours/neighbours.hpp"

#include "sync/base/text/text.hpp"
#include "sync/base/values/convert.hpp"
#include "tests/documents/values.hpp"

namespace brackenfen::sync {
namespace {

using namespace std::string_literals;

TEST(TransportSecurity, letsOnlySafeAddressesCarryAToken) {
  const auto& security = TransportSecurity::builtin();
  for (const char* url :
       {"https://example.com", "HTTPS://Example.com:8443/x?y", "http://localhost:80/x", "HTTP://LOCALHOST", "http://127.0.0.1",
        "http://127.255.3.4:1", "http://[::1]:8080/x", "https://[2001:db8::1]", "https://10.0.0.1:65535", "https://a-b_c.d:"}) {
    EXPECT_NO_THROW(security.validate_bearer_transport_url(url)) << url;
  }
  const char* https = "URL must use https, or http on this machine only: ";
  const char* scheme = "URL must begin with https://, or with http:// for this machine only";
  const char* host = "URL must name its host by letters, digits, '-', '_' and '.', or by an address";
  const std::pair<const char*, std::string> refused[] = {
      {"http://Example.com/secret?token=secret", https + "http://example.com"s},
      {"http://128.0.0.1", https + "http://128.0.0.1"s},
      {"http://0127.0.0.1", https + "http://0127.0.0.1"s},
      {"http://127.0.0.1%2eevil.com", host},
      {"https://a\\b", host},
      {"ftp://localhost", scheme},
      {"secret:secret@localhost", scheme},
      {"", scheme},
      {"https:///x", "URL must name a host, such as https://data.example.com"},
      {"https://:80/x", "URL must name a host, such as https://data.example.com"},
      {"https://secret:secret@host/secret", "URL must not hold a user name or password; give the address alone: https://host"},
      {"https://host:65536", "URL must have a port from 1 to 65535, or none: https://host"},
      {"https://host:secret", "URL must have a port from 1 to 65535, or none: https://host"},
  };
  for (const auto& [url, text] : refused) {
    EXPECT_EQ(failure_of([&, url = url] { return security.validate_bearer_transport_url(url), 0; }), "ValueError: " + text) << url;
  }
  for (const char* url : {"https://host/\r\nX: secret", "https://host/secret secret", "https://höst/", "https://[::1/secret"}) {
    const std::string text = failure_of([&] { return security.validate_bearer_transport_url(url), 0; });
    EXPECT_TRUE(text.starts_with("ValueError: ") && text.find("secret") == std::string::npos) << text;
  }
}

TEST(Deployment, ordersVersions) {
  const Deployment& deployment = Deployment::builtin();
  // Equal versions stand together, from the oldest to the newest.
  const std::vector<std::string_view> ascending = split(
      "0.9, 1.0.dev1|1.dev01, 1.0a1.dev2, 1.0a1|1.0-ALPHA.1, 1.0b|1.0beta0, 1.0rc1|v1.0c1|1.0pre1, 1|1.0|1.0.0+local.7| 1.0 , "
      "1.0.post1.dev3, 1.0.post1|1.0-1|1.0r1, 1.0.1, 1.9, 1.10, 1.99999999999999999999, 1!0.1",
      ", ");
  for (const std::string_view& left : ascending) {
    for (const std::string_view& right : ascending) {
      const int order = &left < &right ? -1 : &left > &right ? 1 : 0;
      for (const std::string_view version : split(right, "|")) {
        EXPECT_EQ(deployment.compare_versions(std::string(split(left, "|")[0]), Value(version)), order) << left << " and " << version;
      }
    }
  }
  for (const Value& bad : {Value(""), Value("one"), Value("1..2"), Value("1.0x"), Value("1.0+"), Value("1.0+a..b"), Value(), Value(1)}) {
    EXPECT_EQ(failure_of([&] { return deployment.compare_versions("1.0", bad); }), "ValueError: Invalid version: " + to_quoted(bad));
  }
}

TEST(Neighbours, readEntriesOfAnyShape) {
  const std::tuple<const char*, const char*, const char*> rows[] = {
      {R"({"kind": "feature", "size_bytes": 12})", "feature", "12"},
      {R"({"kind": 7, "size_bytes": 99999999999999999999})", "7", "99999999999999999999"},
      {R"({"kind": null, "size_bytes": -99999999999999999999})", "", "absent"},
      {R"({"size_bytes": -1})", "", "absent"},
      {R"({"size_bytes": "12"})", "", "absent"},
      {R"({"size_bytes": 12.0})", "", "absent"},
      {R"(null)", "", "absent"},
  };
  for (const auto& [entry, kind, size] : rows) {
    EXPECT_EQ(ArtifactRotation::builtin().manifest_file_kind(parse_json(entry)), kind);
    const std::optional<Value> known = SyncProgress::builtin().manifest_file_size(parse_json(entry));
    EXPECT_EQ(known ? json_of(*known) : "absent", size) << entry;
  }
}

}  // namespace
}  // namespace brackenfen::sync
