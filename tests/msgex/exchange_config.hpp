/*
 * Builds one JSON configuration document from two broker ports, a certificate directory and a
 * key-store path; every other value is fixed.
 */
#pragma once
// The configuration the exchange tests load: a paired hub, every broker and endpoint on
// 127.0.0.1.

#include <string>

#include <nlohmann/json.hpp>

namespace corvane::msgex::test {

// localPort goes to the "local" broker and cloudPort to "awsiot"; certDir is set only on "awsiot".
inline nlohmann::json ExchangeConfig(int localPort, int cloudPort, const std::string& certDir,
                                     const std::string& keyStore) {
  // "site-42" and "hub-1" match the prefix and hub id the tests pass to Configure.
  return {
      {"Brokers",
       {{{"Name", "local"}, {"Host", "127.0.0.1"}, {"Port", localPort}},
        {{"Name", "awsiot"}, {"Host", "127.0.0.1"}, {"Port", cloudPort}, {"CertDir", certDir}}}},
      {"CloudTopicPrefix", "site-42"},
      {"HubId", "hub-1"},
      {"BackendVersion", 2},
      {"EnvName", "prod"},
      {"HubRegistrationUrlV2", "https://127.0.0.1:1/hubs/factory"},
      {"SiteStructApiUrl", "https://127.0.0.1:1/"},
      {"HprEndpoint", "https://127.0.0.1:1/hubs"},
      {"PublicKeyStorePath", keyStore},
      {"InternetConnectionChecker",
       {{"Network", "tcp"}, {"Address", "127.0.0.1:1"}, {"Timeout", "1s"}}}};
}

}  // namespace corvane::msgex::test
