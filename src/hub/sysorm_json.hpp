#pragma once
// The field list of WanStats, shared by the report (written) and the system-information answer
// (read).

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

}  // namespace corvane::hub
