#include "app/routes.hpp"

#include <spdlog/spdlog.h>

#include "app/json_read.hpp"
#include "zelk/json_write.hpp"

namespace corvane::app {
namespace {

Route Row(std::string_view typeName, std::string_view topic, uint8_t prefixType) {
  Route r;
  r.TypeName = std::string(typeName);
  r.Topic = std::string(topic);
  r.CloudPrefixType = prefixType;
  r.RemoteQos = 1;
  r.LocalQos = 1;
  r.IsDefault = true;
  return r;
}

constexpr auto L2C = kRouteLocalToCloud;
constexpr auto C2L = kRouteCloudToLocal;

}  // namespace

int RouteTypeOf(std::string_view typeName) {
  if (typeName == kRouteCloudToLocal) return kCloudToLocal;
  if (typeName == kRouteLocalToCloud) return kLocalToCloud;
  if (typeName == kRouteFullSync) return kFullSync;
  return kRouteInert;
}

bool SameUserRoute(const Route& a, const Route& b) {
  return a.TypeName == b.TypeName && a.Type == b.Type && a.Topic == b.Topic &&
         a.CloudPrefixType == b.CloudPrefixType && a.BasicIngestion == b.BasicIngestion &&
         a.TargetRuleName == b.TargetRuleName && a.IsDefault == b.IsDefault && a.Group == b.Group;
}

std::vector<Route> GetHubDefaultRoutes() {
  return {
      Row(L2C, "pt:j1/mt:evt/rt:app/rn:sysorm/+", kHubPrefix),
      Row(L2C, "pt:j1/mt:evt/rt:app/rn:corvane/ad:1", kHubPrefix),
      Row(C2L, "pt:j1/mt:cmd/rt:app/#", kHubPrefix),
      Row(L2C, "+/mt:rsp/rt:cloud/rn:backend-service/#", kHubPrefix),
  };
}

std::vector<Route> GetMduSiteDefaultRoutes() {
  std::vector<Route> t = {
      Row(L2C, "pt:j1/mt:evt/rt:app/rn:sysorm/+", kHubPrefix),
      Row(C2L, "pt:j1/mt:cmd/rt:app/#", kHubPrefix),
      Row(C2L, "pt:j1/mt:cmd/rt:app/#", kSitePrefix),
      Row(C2L, "pt:j1/mt:cmd/rt:dev/#", kSitePrefix),
      Row(C2L, "pt:j1/mt:cmd/rt:ad/#", kSitePrefix),
      Row(C2L, "+/mt:evt/rt:cloud/#", kSitePrefix),
      Row(L2C, "pt:j1/mt:evt/rt:app/rn:alarm_service/+", kSitePrefix),
      Row(L2C, "pt:j1/mt:evt/rt:dev/+/+/+/+", kSitePrefix),
      Row(L2C, "pt:j1/mt:evt/rt:app/rn:brisk_fox/+", kSitePrefix),
      Row(L2C, "pt:j1/mt:evt/rt:app/rn:calm_heron/ad:1", kSitePrefix),
      Row(L2C, "+/mt:cmd/rt:cloud/#", kSitePrefix),
      Row(L2C, "+/mt:rsp/rt:cloud/rn:backend-service/#", kSitePrefix),
  };
  t[8].IsDefault = false;
  t[9].ReplaceTopic = "pt:j1/mt:evt/rt:app/rn:calm_heron/ad:mdu";
  return t;
}

std::vector<Route> GetSDUSiteDefaultRoutes() {
  return {
      Row(L2C, "pt:j1/mt:evt/rt:app/rn:sysorm/+", kHubPrefix),
      Row(C2L, "pt:j1/mt:cmd/rt:app/#", kHubPrefix),
      Row(C2L, "pt:j1/mt:cmd/rt:app/#", kSitePrefix),
      Row(C2L, "pt:j1/mt:cmd/rt:dev/#", kSitePrefix),
      Row(C2L, "pt:j1/mt:cmd/rt:ad/#", kSitePrefix),
      Row(C2L, "+/mt:evt/rt:cloud/#", kSitePrefix),
      Row(L2C, "pt:j1/mt:evt/rt:app/rn:alarm_service/+", kSitePrefix),
      Row(L2C, "pt:j1/mt:evt/rt:dev/+/+/sv:alarm_fire/+", kSitePrefix),
      Row(L2C, "pt:j1/mt:evt/rt:dev/+/+/sv:alarm_heat/+", kSitePrefix),
      Row(L2C, "pt:j1/mt:evt/rt:dev/+/+/sv:alarm_gas/+", kSitePrefix),
      Row(L2C, "pt:j1/mt:evt/rt:app/rn:brisk_fox/+", kSitePrefix),
      Row(L2C, "pt:j1/mt:evt/rt:app/rn:calm_heron/+", kSitePrefix),
      Row(L2C, "+/mt:cmd/rt:cloud/#", kSitePrefix),
      Row(L2C, "+/mt:rsp/rt:cloud/rn:backend-service/#", kSitePrefix),
      Row(L2C, "+/mt:cmd/+/rn:cloud_adapter/#", kSitePrefix),
      Row(C2L, "+/mt:evt/+/rn:cloud_adapter/#", kSitePrefix),
  };
}

Status ConfigureSingleRoute(Route& route, std::string_view cloudTopicPrefix,
                            std::string_view hubId) {
  spdlog::info("Configuring Route :{}", route.Topic);
  route.Type = RouteTypeOf(route.TypeName);
  if (route.Type == kRouteInert) {
    spdlog::error("Unknown route type : {} . Route is skipped", route.TypeName);
    return Fail("unknown route type");
  }
  if (route.CloudPrefixType == kSitePrefix) {
    route.RemotePrefix = fmt::format("{}/", cloudTopicPrefix);
  } else if (route.CloudPrefixType == kHubPrefix) {
    route.RemotePrefix = fmt::format("{}/", hubId);
  }
  return {};
}

void WriteRoute(zelk::JsonWriter& w, const Route& r) {
  w.BeginObject();
  w.Field("TypeName", r.TypeName).Field("Topic", r.Topic);
  if (!r.ReplaceTopic.empty()) w.Field("ReplaceTopic", r.ReplaceTopic);
  if (!r.RemotePrefix.empty()) w.Field("RemotePrefix", r.RemotePrefix);
  w.Key("CloudPrefixType").Uint(r.CloudPrefixType);
  w.Key("RemoteQos").Uint(r.RemoteQos);
  w.Key("LocalQos").Uint(r.LocalQos);
  w.Field("BasicIngestion", r.BasicIngestion);
  if (!r.TargetRuleName.empty()) w.Field("TargetRuleName", r.TargetRuleName);
  if (r.IsDefault) w.Field("IsDefault", true);
  if (!r.Group.empty()) w.Field("Group", r.Group);
  if (!r.AddedAt.empty()) w.Field("AddedAt", r.AddedAt);
  w.EndObject();
}

Result<std::string> RouteToJson(const Route& route) {
  zelk::JsonWriter w;
  WriteRoute(w, route);
  return std::move(w).Finish();
}

Result<Route> RouteFromJson(const nlohmann::json& j) {
  using jsonread::Read;
  if (!j.is_object()) return jsonread::TypeError("Route", "", j, "Route");
  Route r;
  constexpr std::string_view kRec = "Route";
  for (auto st :
       {Read(j, kRec, "TypeName", r.TypeName), Read(j, kRec, "Topic", r.Topic),
        Read(j, kRec, "ReplaceTopic", r.ReplaceTopic),
        Read(j, kRec, "RemotePrefix", r.RemotePrefix),
        Read(j, kRec, "CloudPrefixType", r.CloudPrefixType),
        Read(j, kRec, "RemoteQos", r.RemoteQos), Read(j, kRec, "LocalQos", r.LocalQos),
        Read(j, kRec, "BasicIngestion", r.BasicIngestion),
        Read(j, kRec, "TargetRuleName", r.TargetRuleName), Read(j, kRec, "IsDefault", r.IsDefault),
        Read(j, kRec, "Group", r.Group), Read(j, kRec, "AddedAt", r.AddedAt)}) {
    if (!st) return std::unexpected(st.error());
  }
  return r;
}

Result<std::vector<Route>> RoutesFromJson(const nlohmann::json& j) {
  std::vector<Route> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return jsonread::TypeError("UserRoutes", "Routes", j, "[]Route");
  out.reserve(j.size());
  for (const auto& item : j) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    auto r = RouteFromJson(item);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Result<std::string> EncodeUserRoutes(const UserRoutes& routes) {
  zelk::JsonWriter w;
  w.BeginObject().Key("Routes");
  if (routes.Routes.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& r : routes.Routes) WriteRoute(w, r);
    w.EndArray();
  }
  w.EndObject();
  return std::move(w).Finish();
}

Result<UserRoutes> DecodeUserRoutes(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("invalid user routes file: not valid JSON");
  if (j.is_null()) return UserRoutes{};
  if (!j.is_object()) return jsonread::TypeError("UserRoutes", "", j, "UserRoutes");
  UserRoutes out;
  if (const auto* v = jsonread::Find(j, "Routes")) {
    auto routes = RoutesFromJson(*v);
    if (!routes) return std::unexpected(routes.error());
    out.Routes = std::move(*routes);
  }
  return out;
}

}  // namespace corvane::app
