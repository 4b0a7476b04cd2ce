#pragma once
// Client of the cloud site-structure service (GraphQL over HTTPS): single-component mutations,
// applications, the gateway service, and the four sync operations that make the cloud's list
// of one kind equal the hub's.
// Thread-safety: Option guards each field with its reader/writer lock; a Client may be used
// from several threads (it reads its settings through the getters on every call).

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <spdlog/logger.h>

#include "quorvel/site.hpp"
#include "tarsel/model.hpp"
#include "utils/error.hpp"
#include "utils/http_client.hpp"

namespace corvane::tarsel {

// Performs one HTTP request.
using Doer = std::shared_ptr<HttpClient>;
using Logger = std::shared_ptr<spdlog::logger>;

class Option {
 public:
  Option() = default;
  Option(const Option& other);
  Option& operator=(const Option& other);

  std::string GetBaseURL() const;
  std::string GetHubID() const;
  std::string GetSiteID() const;
  std::string GetToken() const;
  // The process logger when none was set.
  Logger GetLogger() const;
  Doer GetHTTPClient() const;

  // Absent or blank values leave the field unchanged; others are stored trimmed.
  void SetToken(std::optional<std::string_view> v);
  void SetBaseURL(std::optional<std::string_view> v);
  void SetHubID(std::optional<std::string_view> v);
  void SetSiteID(std::optional<std::string_view> v);
  void SetLogger(Logger l);
  void SetHTTPClient(Doer d);

  // Whether a logger / HTTP client was set (NewClient copies only those).
  bool HasLogger() const;
  bool HasHTTPClient() const;

 private:
  mutable std::shared_mutex mu;
  std::string hubID;
  std::string token;
  std::string baseUrl;
  std::string siteID;
  Logger logger;
  Doer httpClient;
};

// What an application is built from; the kind selects the application.
using ApplicationContent =
    std::variant<std::vector<quorvel::Mode>, std::vector<quorvel::Shortcut>,
                 std::vector<quorvel::Timer>, std::vector<quorvel::Room>, quorvel::MorvServices>;

// One mutation's description (client.cpp holds the table).
template <class Arg>
struct Mutation;

class Client {
 public:
  explicit Client(const Option& o) : opt(o) {}

  Status AddDevice(const quorvel::Device& d);
  Status UpdateDevice(const quorvel::Device& d);
  Status DeleteDevice(const std::string& id);
  Status AddThing(const quorvel::Thing& t);
  Status EditThing(const quorvel::Thing& t);
  Status DeleteThing(const std::string& id);
  Status AddRoom(const quorvel::Room& r);
  Status EditRoom(const quorvel::Room& r);
  Status DeleteRoom(const std::string& id);
  Status AddArea(const quorvel::Area& a);
  Status EditArea(const quorvel::Area& a);
  Status DeleteArea(const std::string& id);
  Status AddApplication(const ApplicationContent& content);
  Status EditApplication(const ApplicationContent& content);
  Status AddGatewayService(const GatewayService& svc);

  // Query the cloud's ids of the kind, delete those the hub lacks, then add every hub element.
  Status SyncDevices(const std::vector<quorvel::Device>& list);
  Status SyncThings(const std::vector<quorvel::Thing>& list);
  Status SyncRooms(const std::vector<quorvel::Room>& list);
  Status SyncAreas(const std::vector<quorvel::Area>& list);

  const Option& Options() const { return opt; }

 private:
  template <class Arg>
  Status Run(const Mutation<Arg>& m, const Arg& arg);
  Status Mutate(const char* query, OJson variables);
  Result<std::string> Query(const char* tmpl);
  Result<std::vector<std::string>> QueryIds(const char* tmpl, const char* listKey);
  HttpHeaders Headers() const;
  Status CheckHub() const;

  Option opt;
};

// Builds a client from fresh settings: for each option in turn its logger and HTTP client when
// set, and its token, base URL, hub id and site id when not empty (later ones win).
std::shared_ptr<Client> NewClient(const std::vector<const Option*>& options);

// Every line feed, "\n" pair, tab and "\t" pair becomes one blank.
std::string CleanupGQLQuery(std::string_view q);

}  // namespace corvane::tarsel
