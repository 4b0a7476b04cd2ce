#pragma once
// Field lists of the report records that the system-information answer carries as they are:
// written into the report, read from sysorm's answers.

#include "hub/report.hpp"
#include "utils/record.hpp"

namespace corvane::hub {

constexpr auto JsonFields(record::Tag<WanStats>) {
  using record::Field;
  using record::kOmitEmpty;
  using S = WanStats;
  return record::Describe("WanStats", Field("guid", &S::GUID, kOmitEmpty),
                          Field("connectionGUID", &S::ConnectionGUID, kOmitEmpty),
                          Field("modemReconnects", &S::ModemReconnects), Field("rsrp", &S::Rsrp),
                          Field("rsrq", &S::Rsrq), Field("sinr", &S::Sinr), Field("rssi", &S::Rssi),
                          Field("cid", &S::Cid), Field("mode", &S::Mode),
                          Field("sessionUptime", &S::SessionUptime), Field("txBytes", &S::TxBytes),
                          Field("rxBytes", &S::RxBytes));
}

// The report's own "guid" is never taken from sysorm. sysorm's "Stats" matches "stats", as
// letter case is ignored on reading.
constexpr auto JsonFields(record::Tag<WanConnection>) {
  using record::Field;
  using record::kOmitEmpty;
  using record::kWriteOnly;
  using C = WanConnection;
  return record::Describe(
      "WanConnection", Field("guid", &C::GUID, kOmitEmpty | kWriteOnly),
      Field("interfaceIp", &C::InterfaceIP), Field("connectionType", &C::ConnectionType),
      Field("interfaceName", &C::InterfaceName), Field("modemModel", &C::ModemModel),
      Field("modemVersion", &C::ModemVersion), Field("networkProvider", &C::NetworkProvider),
      Field("iccid", &C::ICCID), Field("imei", &C::IMEI), Field("imsi", &C::IMSI),
      Field("stats", &C::Stats));
}

constexpr auto JsonFields(record::Tag<EMMCInfo>) {
  using record::Field;
  using E = EMMCInfo;
  return record::Describe("EMMCInfo", Field("lifeTimeWriteKilobytes", &E::LifeTimeWriteKilobytes),
                          Field("lifeTimeEstimateTypeA", &E::LifeTimeEstimateTypeA),
                          Field("lifeTimeEstimateTypeB", &E::LifeTimeEstimateTypeB),
                          Field("preEolInfo", &E::PreEOLInfo));
}

}  // namespace corvane::hub
