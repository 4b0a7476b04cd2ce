/*
 * Talks to the cloud's GraphQL site-structure service on behalf of one hub and site. Option holds
 * the connection settings under a shared mutex, and NewClient merges several Options so that later
 * non-blank values win. Each single change, whether an add, edit or delete of a component or a
 * gateway service, is a Mutation table entry; Run turns it into variables and Mutate posts them
 * and reads the GraphQL errors array. The listing queries put the escaped site id into a template,
 * QueryIds extracts the ids, and the Sync functions use those ids to delete cloud entries the hub
 * lacks and then add every hub entry.
 */
#include "tarsel/client.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tarsel/processor/convert.hpp"
#include "utils/record.hpp"
#include "utils/textfmt.hpp"
#include "zelk/json_write.hpp"

namespace corvane::tarsel {
namespace {

namespace proc = processor;

// An element of a listed component: only its id is read.
struct IdOnly {
  // The only field read from each element of a listed component.
  std::string id;
};

// Describes IdOnly to the record reader: the JSON key "id" fills the member id.
constexpr auto JsonFields(record::Tag<IdOnly>) {
  return record::Describe("IdOnly", record::Field("id", &IdOnly::id));
}

// Mutation texts are sent verbatim in the request's "query" field; each one names the hub as
// $gateway and one input variable, which Run fills under the same key.
constexpr const char* kAddDevice =
    "mutation ($gateway: ID!, $device: AddDevice!) {\n  addDevice(gateway: $gateway, device: "
    "$device) {\n    id\n  }\n}";
constexpr const char* kEditDevice =
    "mutation ($gateway: ID!, $device: EditDevice!) {\n  editDevice(gateway: $gateway, device: "
    "$device) {\n\tid\n  }\n}";
constexpr const char* kDeleteDevice =
    "mutation ($gateway: ID!, $device: ID!) {\n  deleteDevice(gateway: $gateway, device: "
    "$device) {\n\tid\n  }\n}";
constexpr const char* kAddThing =
    "mutation ($gateway: ID!, $thing: AddThing!) {\n  addThing(gateway: $gateway, thing: $thing) "
    "{\n    id\n  }\n}";
constexpr const char* kEditThing =
    "mutation ($gateway: ID!, $thing: EditThing!) {\n  editThing(gateway: $gateway, thing: "
    "$thing) {\n    id\n  }\n}";
constexpr const char* kDeleteThing =
    "mutation ($gateway: ID!, $thing: ID!) {\n  deleteThing(gateway: $gateway, thing: $thing) "
    "{\n    id\n  }\n}";
constexpr const char* kAddLocation =
    "mutation ($gateway: ID!, $location: AddLocation!) {\n  addLocation(gateway: $gateway, "
    "location: $location) {\n    id\n  }\n}";
constexpr const char* kEditLocation =
    "mutation ($gateway: ID!, $location: EditLocation!) {\n  editLocation(gateway: $gateway, "
    "location: $location) {\n    id\n  }\n}";
constexpr const char* kDeleteLocation =
    "mutation ($gateway: ID!, $location: ID!, $locationType: LocationType!) {\n  "
    "deleteLocation(gateway: $gateway, location: $location, locationType: $locationType) {\n    "
    "id\n  }\n}";
constexpr const char* kAddApplication =
    "mutation ($gateway: ID!, $application: AddApplication!) {\n  addApplication(gateway: "
    "$gateway, application: $application) {\n    id\n  }\n}";
constexpr const char* kEditApplication =
    "mutation ($gateway: ID!, $application: EditApplication!) {\n  editApplication(gateway: "
    "$gateway, application: $application) {\n    id\n  }\n}";
constexpr const char* kAddGatewayService =
    "mutation ($gateway: ID!, $service: GatewayService!) {\n  addGatewayService(gateway: "
    "$gateway, service: $service) {\n    id\n  }\n}";

// Listing request bodies: a JSON object whose "query" string still holds raw newlines and tabs,
// which CleanupGQLQuery removes before sending, and exactly one %s, which Query replaces with the
// escaped site id.
constexpr const char* kDevicesQuery =
    "{\n\t\"query\": \"{\n\t  site(id: \\\"%s\\\") {\n\t\tid\n\t\tdevices {\n\t\t  "
    "id\n\t\t}\n\t  }\n\t}\"\n}";
constexpr const char* kThingsQuery =
    "{\n  \"query\": \"{\n\t  site(id: \\\"%s\\\" ) {\n\t\tid\n\t\tthings {\n\t\t  "
    "id\n\t\t}\n\t  }\n\t}\"\n}";
constexpr const char* kRoomsQuery =
    "{\n\t\"query\": \"{\n\t  site(id: \\\"%s\\\" ) {\n\t\tid\n\t\tlocations(filter: {type: "
    "Room}) {\n\t\t  id\n\t\t}\n\t  }\n\t}\"\n}";
constexpr const char* kAreasQuery =
    "{\n\t\"query\": \"{\n\t  site(id: \\\"%s\\\" ) {\n\t\tid\n\t\tlocations(filter: {type: "
    "Area}) {\n\t\t  id\n\t\t}\n\t  }\n\t}\"\n}";

// An absent value, or one that is blank after trimming, leaves the field as it was, so an Option
// with unset text fields never clears values merged earlier.
void SetText(std::shared_mutex& mu, std::string& field, std::optional<std::string_view> v) {
  if (!v) return;
  std::string t = TrimSpace(*v);
  if (t.empty()) return;
  std::unique_lock lock(mu);
  field = std::move(t);
}

// JSON string escaping without the quotes.
std::string EscapeInString(std::string_view s) {
  // The first and last characters are the quotes that AppendJsonString adds; cutting them keeps
  // only the escaped content, so a"b yields a\"b.
  std::string out;
  zelk::AppendJsonString(out, s);
  return out.substr(1, out.size() - 2);
}

Status Wrap(std::string_view context, const Error& cause) {
  // The context is given a trailing colon and space and used as the prefix for the cause, as in
  // "finding devices: ".
  return std::unexpected(Error::Wrap(fmt::format("{}: ", context), cause));
}

// Plain decimal without padding: 7 becomes "7", which is the form SyncKind compares with cloud
// ids.
std::string IdText(int32_t id) {
  return std::to_string(id);
}

}  // namespace

// ---- Option ----

Option::Option(const Option& other) {
  *this = other;
}

Option& Option::operator=(const Option& other) {
  // Without this check, self-assignment would try to lock mu twice from one thread, once shared
  // and once exclusively.
  if (this == &other) return *this;
  std::shared_lock theirs(other.mu);
  std::unique_lock mine(mu);
  hubID = other.hubID;
  token = other.token;
  baseUrl = other.baseUrl;
  siteID = other.siteID;
  logger = other.logger;
  httpClient = other.httpClient;
  return *this;
}

std::string Option::GetBaseURL() const {
  std::shared_lock lock(mu);
  return baseUrl;
}
std::string Option::GetHubID() const {
  std::shared_lock lock(mu);
  return hubID;
}
std::string Option::GetSiteID() const {
  std::shared_lock lock(mu);
  return siteID;
}
std::string Option::GetToken() const {
  std::shared_lock lock(mu);
  return token;
}
Logger Option::GetLogger() const {
  std::shared_lock lock(mu);
  // Without a configured logger, the spdlog default logger is returned, so callers never get null.
  return logger ? logger : spdlog::default_logger();
}
Doer Option::GetHTTPClient() const {
  std::shared_lock lock(mu);
  return httpClient;
}
bool Option::HasLogger() const {
  std::shared_lock lock(mu);
  return logger != nullptr;
}
bool Option::HasHTTPClient() const {
  std::shared_lock lock(mu);
  return httpClient != nullptr;
}

void Option::SetToken(std::optional<std::string_view> v) {
  SetText(mu, token, v);
}
void Option::SetBaseURL(std::optional<std::string_view> v) {
  SetText(mu, baseUrl, v);
}
void Option::SetHubID(std::optional<std::string_view> v) {
  SetText(mu, hubID, v);
}
void Option::SetSiteID(std::optional<std::string_view> v) {
  SetText(mu, siteID, v);
}
void Option::SetLogger(Logger l) {
  std::unique_lock lock(mu);
  logger = std::move(l);
}
void Option::SetHTTPClient(Doer d) {
  std::unique_lock lock(mu);
  httpClient = std::move(d);
}

// Options are merged in order and null entries are skipped; the logger and HTTP client are copied
// only when set and text fields only when non-blank, so a later Option overrides an earlier one
// only in what it sets.
std::shared_ptr<Client> NewClient(const std::vector<const Option*>& options) {
  Option opt;
  for (const Option* o : options) {
    if (o == nullptr) continue;
    if (o->HasLogger()) opt.SetLogger(o->GetLogger());
    if (o->HasHTTPClient()) opt.SetHTTPClient(o->GetHTTPClient());
    opt.SetToken(o->GetToken());
    opt.SetBaseURL(o->GetBaseURL());
    opt.SetHubID(o->GetHubID());
    opt.SetSiteID(o->GetSiteID());
  }
  return std::make_shared<Client>(opt);
}

// Replaces line breaks and tabs, both raw and written as backslash escapes, with one space each;
// the raw ones in the listing templates sit inside a JSON string, where JSON does not allow them
// unescaped.
std::string CleanupGQLQuery(std::string_view q) {
  std::string s(q);
  auto replaceAll = [&](std::string_view from) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    for (;;) {
      size_t p = s.find(from, pos);
      if (p == std::string::npos) break;
      out.append(s, pos, p - pos);
      out.push_back(' ');
      pos = p + from.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
  };
  // The raw newline is handled first; the escaped form is the two-character pattern backslash-n,
  // so the text x, backslash, n, y becomes "x y".
  replaceAll("\n");
  replaceAll("\\n");
  replaceAll("\t");
  replaceAll("\\t");
  return s;
}

// ---- requests ----

HttpHeaders Client::Headers() const {
  HttpHeaders h;
  std::string token = opt.GetToken();
  // Authorization is added only when a token is set; with an empty token the request goes out
  // without it.
  if (!token.empty()) h.push_back({"Authorization", "Bearer " + token});
  h.push_back({"Content-Type", "application/json"});
  return h;
}

Status Client::CheckHub() const {
  // Every single-component change needs the hub id, because it is sent as the gateway variable.
  if (opt.GetHubID().empty()) return Fail("hubid not configured");
  return {};
}

namespace {

// The token is only ever sent over TLS.
Status CheckTransport(const std::string& url, const std::string& token) {
  // Without a token there is no secret to protect, so any URL scheme is accepted.
  if (token.empty()) return {};
  return RequireHttpsForSecret(url);
}

Result<HttpResponse> Post(const Doer& http, const std::string& url, const HttpHeaders& headers,
                          const std::string& body) {
  // An unset HTTP client yields a failure instead of a call.
  if (!http) return Fail("http client not configured");
  return http->Post(url, headers, body);
}

}  // namespace

Status Client::Mutate(const char* query, OJson variables) {
  OJson op = OJson::object();
  // The operation name is empty and the mutation text goes in as the query; the encoded body ends
  // with a newline.
  op["operationName"] = "";
  op["query"] = query;
  op["variables"] = std::move(variables);
  auto body = zelk::ToJson(op);
  if (!body) return std::unexpected(body.error());
  body->push_back('\n');

  // The configuration is checked only after the body is built, so a JSON encoding failure is
  // reported first.
  const std::string url = opt.GetBaseURL();
  if (url.empty()) return Fail("baseurl not configured");
  if (auto ok = CheckTransport(url, opt.GetToken()); !ok) return ok;

  auto resp = Post(opt.GetHTTPClient(), url, Headers(), *body);
  if (!resp) return std::unexpected(resp.error());
  // Any status other than 200 is a failure, and the response body is logged at error level.
  if (resp->status_code != 200) {
    opt.GetLogger()->error("{}", resp->body);
    return Fail("invalid status code");
  }
  auto doc = record::Parse(resp->body);
  if (!doc) return std::unexpected(doc.error());
  const record::Json* errors = record::Find(*doc, "errors");
  // A missing or null errors field, or an empty array, means success; any other value that is not
  // an array is a format error.
  if (errors == nullptr || errors->is_null()) return {};
  if (!errors->is_array()) return Fail("json: cannot unmarshal errors of graphql response");
  if (errors->empty()) return {};
  // Non-empty errors are joined into one failure text: messages "a" and "b" give "[ a; b; ]", and
  // an element without a message adds an empty entry, as in "[ ; ]".
  std::string text = "[ ";
  for (const auto& e : *errors) {
    std::string msg;
    if (const record::Json* m = record::Find(e, "message")) {
      // A message that is not a string fails the whole call with the reader's field error.
      if (auto st = record::Read(*m, msg, {record::ErrorStyle::kField, {}, "message"}); !st)
        return st;
    }
    text += msg;
    text += "; ";
  }
  text += "]";
  return Fail(std::move(text));
}

Result<std::string> Client::Query(const char* tmpl) {
  const std::string url = opt.GetBaseURL();
  if (url.empty()) return Fail("baseurl not configured");
  if (auto ok = CheckTransport(url, opt.GetToken()); !ok) return std::unexpected(ok.error());
  // The site id goes inside a GraphQL string, which itself sits inside the JSON "query" string, so
  // it is escaped twice: a quote becomes \" for GraphQL and then \\\" in the JSON text.
  const std::string site = EscapeInString(EscapeInString(opt.GetSiteID()));
  std::string body(tmpl);
  // Only the first %s is replaced; each listing template has exactly one.
  body.replace(body.find("%s"), 2, site);
  body = CleanupGQLQuery(body);

  auto resp = Post(opt.GetHTTPClient(), url, Headers(), body);
  if (!resp) return std::unexpected(resp.error());
  // The body is returned unparsed; QueryIds decodes it.
  if (resp->status_code != 200) {
    opt.GetLogger()->error("{}", resp->body);
    return Fail("bad response from site structure");
  }
  return std::move(resp->body);
}

Result<std::vector<std::string>> Client::QueryIds(const char* tmpl, const char* listKey) {
  auto body = Query(tmpl);
  if (!body) return std::unexpected(body.error());
  auto doc = record::Parse(*body);
  if (!doc) return std::unexpected(doc.error());
  std::vector<std::string> ids;
  // Any level of data.site.<listKey> may be missing; a missing or null list gives an empty result,
  // which SyncKind treats as no cloud entries to delete.
  const record::Json* data = record::Find(*doc, "data");
  const record::Json* site = data ? record::Find(*data, "site") : nullptr;
  const record::Json* list = site ? record::Find(*site, listKey) : nullptr;
  if (list == nullptr || list->is_null()) return ids;
  // listKey also names the field in read errors.
  if (!list->is_array()) return Fail(fmt::format("json: cannot unmarshal {} into list", listKey));
  for (const auto& e : *list) {
    IdOnly rec;
    // An element without a readable id fails the whole listing; no partial list is returned.
    if (auto st = record::Read(e, rec, {record::ErrorStyle::kField, {}, listKey}); !st)
      return std::unexpected(st.error());
    ids.push_back(std::move(rec.id));
  }
  return ids;
}

// ---- single components ----

// One GraphQL mutation: its text, the variable that carries the input next to "gateway", and
// the debug line that announces it. Every mutation's answer is read the same way (Mutate).
template <class Arg>
struct Mutation {
  // GraphQL text posted as the request's query.
  const char* query;
  // Key under which the input goes in the variables, next to "gateway".
  const char* inputKey;
  // Builds the input from the argument; the hub id is passed to every builder, and those that do
  // not need it ignore it.
  OJson (*input)(const Arg& arg, const std::string& hub);
  const char* logText;  // "<site-struct> <logText> <logId>"; nullptr: no line
  // Gives the id for the debug line; it is called only when logText is set.
  std::string (*logId)(const Arg& arg);
  // Sent as the locationType variable when non-null; among the entries below, only the room and
  // area deletions set it.
  const char* locationType = nullptr;  // deleting a location names its kind
};

namespace {

template <class T>
std::string IdOf(const T& v) {
  // Numeric ids are logged as decimal text.
  return IdText(v.ID);
}
std::string AsIs(const std::string& id) {
  return id;
}
// Deletions send the bare id string as the input variable and ignore the hub id.
OJson IdInput(const std::string& id, const std::string&) {
  return id;
}

// Picks the converter by the alternative held in the content variant; the services alternative is
// built here directly, with kFireAlarmAppId, FireAlarm as its config, and a single service input
// from morvexServiceInput.
AddApplication BuildApplication(const ApplicationContent& content) {
  struct Builder {
    AddApplication operator()(const std::vector<quorvel::Mode>& m) const {
      return proc::PrepareAddApplicationForModes(m);
    }
    AddApplication operator()(const std::vector<quorvel::Shortcut>& s) const {
      return proc::PrepareAddApplicationForShortcuts(s);
    }
    AddApplication operator()(const std::vector<quorvel::Timer>& t) const {
      return proc::PrepareAddApplicationForTimers(t);
    }
    AddApplication operator()(const std::vector<quorvel::Room>& r) const {
      return proc::PrepareAddApplicationForTriggers(r);
    }
    AddApplication operator()(const quorvel::MorvServices& s) const {
      AddApplication app;
      app.ID = proc::kFireAlarmAppId;
      app.Config = s.FireAlarm;
      app.Services = std::vector<ServiceInput>{proc::morvexServiceInput()};
      return app;
    }
  };
  return std::visit(Builder{}, content);
}

// Inputs built by the converters, with or without the hub id as origin.
template <auto Prepare, class T>
OJson WithHub(const T& v, const std::string& hub) {
  return Encode(Prepare(v, hub));
}
template <auto Prepare, class T>
OJson Alone(const T& v, const std::string&) {
  return Encode(Prepare(v));
}

// Add and edit both encode the same built application.
OJson ApplicationInput(const ApplicationContent& c, const std::string&) {
  return Encode(BuildApplication(c));
}
OJson GatewayServiceInput(const GatewayService& svc, const std::string&) {
  return Encode(svc);
}
// An unnamed service logs as an empty name.
std::string ServiceName(const GatewayService& svc) {
  return svc.Name.value_or("");
}

using quorvel::Area;
using quorvel::Device;
using quorvel::Room;
using quorvel::Thing;
using Id = std::string;

// clang-format off
constexpr Mutation<Device> kAddDeviceOp{kAddDevice, "device",
    WithHub<proc::PrepareAddDeviceInput, Device>, "Adding device", IdOf<Device>};
constexpr Mutation<Device> kEditDeviceOp{kEditDevice, "device",
    WithHub<proc::PrepareEditDeviceInput, Device>, "Updating device", IdOf<Device>};
constexpr Mutation<Id> kDeleteDeviceOp{kDeleteDevice, "device", IdInput, "Deleting device", AsIs};
constexpr Mutation<Thing> kAddThingOp{kAddThing, "thing",
    Alone<proc::PrepareAddThingInput, Thing>, "Adding thing", IdOf<Thing>};
constexpr Mutation<Thing> kEditThingOp{kEditThing, "thing",
    Alone<proc::PrepareEditThingInput, Thing>, "Editing thing", IdOf<Thing>};
constexpr Mutation<Id> kDeleteThingOp{kDeleteThing, "thing", IdInput, "Deleting thing", AsIs};
constexpr Mutation<Room> kAddRoomOp{kAddLocation, "location",
    WithHub<proc::PrepareAddLocationInputFromRoom, Room>, "Adding room", IdOf<Room>};
constexpr Mutation<Room> kEditRoomOp{kEditLocation, "location",
    WithHub<proc::PrepareEditLocationInputFromRoom, Room>, "Editing room", IdOf<Room>};
constexpr Mutation<Id> kDeleteRoomOp{kDeleteLocation, "location", IdInput, "Deleting room", AsIs,
    kLocationRoom};
constexpr Mutation<Area> kAddAreaOp{kAddLocation, "location",
    WithHub<proc::PrepareAddLocationFromArea, Area>, "Adding area", IdOf<Area>};
constexpr Mutation<Area> kEditAreaOp{kEditLocation, "location",
    WithHub<proc::PrepareEditLocationFromArea, Area>, "Editing area", IdOf<Area>};
constexpr Mutation<Id> kDeleteAreaOp{kDeleteLocation, "location", IdInput, "Deleting area", AsIs,
    kLocationArea};
// Add and edit inputs of an application carry the same values in the same key order.
constexpr Mutation<ApplicationContent> kAddApplicationOp{kAddApplication, "application",
    ApplicationInput, nullptr, nullptr};
constexpr Mutation<ApplicationContent> kEditApplicationOp{kEditApplication, "application",
    ApplicationInput, nullptr, nullptr};
// The service's name is logged; it is empty when the name is unset.
constexpr Mutation<GatewayService> kAddGatewayServiceOp{kAddGatewayService, "service",
    GatewayServiceInput, "Adding gateway service", ServiceName};
// clang-format on

}  // namespace

template <class Arg>
Status Client::Run(const Mutation<Arg>& m, const Arg& arg) {
  // Fails before logging or posting when no hub id is configured.
  if (auto ok = CheckHub(); !ok) return ok;
  // Entries with a null logText, namely the application ones, log nothing.
  if (m.logText != nullptr) opt.GetLogger()->debug("<site-struct> {} {}", m.logText, m.logId(arg));
  const std::string hub = opt.GetHubID();
  OJson v = OJson::object();
  // Example: DeleteRoom("7") sends {"gateway": hub id, "location": "7", "locationType":
  // kLocationRoom}, while AddDevice sends the converted device under "device".
  v["gateway"] = hub;
  v[m.inputKey] = m.input(arg, hub);
  if (m.locationType != nullptr) v["locationType"] = m.locationType;
  return Mutate(m.query, std::move(v));
}

Status Client::AddDevice(const quorvel::Device& d) {
  return Run(kAddDeviceOp, d);
}
Status Client::UpdateDevice(const quorvel::Device& d) {
  return Run(kEditDeviceOp, d);
}
Status Client::DeleteDevice(const std::string& id) {
  return Run(kDeleteDeviceOp, id);
}
Status Client::AddThing(const quorvel::Thing& t) {
  return Run(kAddThingOp, t);
}
Status Client::EditThing(const quorvel::Thing& t) {
  return Run(kEditThingOp, t);
}
Status Client::DeleteThing(const std::string& id) {
  return Run(kDeleteThingOp, id);
}
Status Client::AddRoom(const quorvel::Room& r) {
  return Run(kAddRoomOp, r);
}
Status Client::EditRoom(const quorvel::Room& r) {
  return Run(kEditRoomOp, r);
}
Status Client::DeleteRoom(const std::string& id) {
  return Run(kDeleteRoomOp, id);
}
Status Client::AddArea(const quorvel::Area& a) {
  return Run(kAddAreaOp, a);
}
Status Client::EditArea(const quorvel::Area& a) {
  return Run(kEditAreaOp, a);
}
Status Client::DeleteArea(const std::string& id) {
  return Run(kDeleteAreaOp, id);
}
Status Client::AddApplication(const ApplicationContent& content) {
  return Run(kAddApplicationOp, content);
}
Status Client::EditApplication(const ApplicationContent& content) {
  return Run(kEditApplicationOp, content);
}
Status Client::AddGatewayService(const GatewayService& svc) {
  return Run(kAddGatewayServiceOp, svc);
}

// ---- sync ----

namespace {

// Context texts for the three steps of a sync, used to wrap the error of the first step that
// fails.
struct SyncTexts {
  const char* find;
  const char* del;
  const char* add;
};

template <class T, class Del, class Add>
Status SyncKind(Client& c, const std::vector<T>& list,
                const std::function<Result<std::vector<std::string>>()>& query,
                const SyncTexts& texts, Del del, Add add) {
  // Both ids are required: the hub id for every mutation and the site id for the listing query.
  if (c.Options().GetHubID().empty()) return Fail("hubid not configured");
  if (c.Options().GetSiteID().empty()) return Fail("site ID not configured");
  // The cloud ids are fetched once, before any change is made.
  auto cloud = query();
  if (!cloud) return Wrap(texts.find, cloud.error());
  std::vector<std::string> hubIds;
  hubIds.reserve(list.size());
  for (const auto& e : list) hubIds.push_back(IdText(e.ID));
  // Example: with hub ids 1 and 2 and cloud ids "1" and "3", "3" is deleted and then both 1 and 2
  // are added.
  for (const auto& id : *cloud) {
    // Exact text: a cloud "01" is not the hub's 1.
    if (std::find(hubIds.begin(), hubIds.end(), id) != hubIds.end()) continue;
    // The first failed deletion ends the sync; deletions already made stay, and no additions run.
    if (auto ok = del(id); !ok) return Wrap(texts.del, ok.error());
  }
  // Every hub element is added, including ones already present in the cloud; the first failure
  // stops the rest.
  for (const auto& e : list) {
    if (auto ok = add(e); !ok) return Wrap(texts.add, ok.error());
  }
  return {};
}

}  // namespace

Status Client::SyncDevices(const std::vector<quorvel::Device>& list) {
  // The lambdas capture by reference, which is sound because SyncKind calls them before it
  // returns.
  return SyncKind(
      *this, list, [&] { return QueryIds(kDevicesQuery, "devices"); },
      {"finding devices", "deleting device", "adding device"},
      [&](const std::string& id) { return DeleteDevice(id); },
      [&](const quorvel::Device& d) { return AddDevice(d); });
}

Status Client::SyncThings(const std::vector<quorvel::Thing>& list) {
  return SyncKind(
      *this, list, [&] { return QueryIds(kThingsQuery, "things"); },
      {"finding things", "deleting thing", "adding thing"},
      [&](const std::string& id) { return DeleteThing(id); },
      [&](const quorvel::Thing& t) { return AddThing(t); });
}

Status Client::SyncRooms(const std::vector<quorvel::Room>& list) {
  // Rooms and areas both read the "locations" list; their templates differ only in the type
  // filter, so each sync lists and deletes only locations of its own kind.
  return SyncKind(
      *this, list, [&] { return QueryIds(kRoomsQuery, "locations"); },
      {"finding rooms", "deleting room", "adding room"},
      [&](const std::string& id) { return DeleteRoom(id); },
      [&](const quorvel::Room& r) { return AddRoom(r); });
}

Status Client::SyncAreas(const std::vector<quorvel::Area>& list) {
  return SyncKind(
      *this, list, [&] { return QueryIds(kAreasQuery, "locations"); },
      {"finding areas", "deleting area", "adding area"},
      [&](const std::string& id) { return DeleteArea(id); },
      [&](const quorvel::Area& a) { return AddArea(a); });
}

}  // namespace corvane::tarsel
