#include "integration/clients/sysorm_records.hpp"

#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/json_read.hpp"

namespace corvane::integration::clients {
namespace {

using nlohmann::json;
namespace jr = app::jsonread;

Status NotA(const json& v, std::string_view what) {
  return Fail(fmt::format("json: cannot unmarshal {} into {}", jr::KindName(v), what));
}

// Reads the members of one record; the first error sticks.
class Fields {
 public:
  Fields(const json& j, std::string_view record) : j_(j), record_(record) {
    if (!j.is_object() && !j.is_null()) status_ = NotA(j, record);
  }

  Fields& Str(std::string_view key, std::string& out) {
    if (status_) status_ = jr::Read(j_, record_, key, out);
    return *this;
  }

  template <class T>
  requires std::is_arithmetic_v<T> Fields& Num(std::string_view key, T& out) {
    if (!status_) return *this;
    if constexpr (std::is_floating_point_v<T>) {
      const json* v = jr::Find(j_, key);
      if (v == nullptr || v->is_null()) return *this;
      if (!v->is_number()) {
        status_ = jr::TypeError(record_, key, *v, "float64");
      } else {
        out = v->get<double>();
      }
    } else {
      status_ = jr::Read(j_, record_, key, out);
    }
    return *this;
  }

  template <class T, class F>
  Fields& Obj(std::string_view key, T& out, F decode) {
    if (!status_) return *this;
    if (const json* v = jr::Find(j_, key); v != nullptr && !v->is_null()) status_ = decode(*v, out);
    return *this;
  }

  template <class T, class F>
  Fields& Opt(std::string_view key, std::optional<T>& out, F decode) {
    if (!status_) return *this;
    if (const json* v = jr::Find(j_, key); v != nullptr && !v->is_null()) {
      T value{};
      status_ = decode(*v, value);
      if (status_) out = std::move(value);
    }
    return *this;
  }

  template <class T, class F>
  Fields& List(std::string_view key, std::vector<T>& out, F decode) {
    if (!status_) return *this;
    const json* v = jr::Find(j_, key);
    if (v == nullptr || v->is_null()) return *this;
    if (!v->is_array()) {
      status_ = NotA(*v, fmt::format("{}.{}", record_, key));
      return *this;
    }
    std::vector<T> items(v->size());
    for (size_t i = 0; i < v->size() && status_; ++i) status_ = decode((*v)[i], items[i]);
    if (status_) out = std::move(items);
    return *this;
  }

  Status Done() const { return status_; }

 private:
  const json& j_;
  std::string_view record_;
  Status status_;
};

template <class T>
Status Scalar(const json& v, T& out) {
  json wrapper = json::object({{"v", v}});
  if constexpr (std::is_same_v<T, std::string>) {
    return Fields(wrapper, "list").Str("v", out).Done();
  } else {
    return Fields(wrapper, "list").Num("v", out).Done();
  }
}

Status Decode(const json& j, hub::WanStats& s) {
  return Fields(j, "WanStats")
      .Str("guid", s.GUID)
      .Str("connectionGUID", s.ConnectionGUID)
      .Num("modemReconnects", s.ModemReconnects)
      .Num("rsrp", s.Rsrp)
      .Num("rsrq", s.Rsrq)
      .Num("sinr", s.Sinr)
      .Num("rssi", s.Rssi)
      .Str("cid", s.Cid)
      .Str("mode", s.Mode)
      .Num("sessionUptime", s.SessionUptime)
      .Num("txBytes", s.TxBytes)
      .Num("rxBytes", s.RxBytes)
      .Done();
}

Status Decode(const json& j, CpuInfo& c) {
  return Fields(j, "CpuInfo")
      .Num("cpu", c.CPU)
      .Str("vendorId", c.VendorID)
      .Str("family", c.Family)
      .Str("model", c.Model)
      .Str("physicalId", c.PhysicalID)
      .Num("cores", c.Cores)
      .Str("modelName", c.ModelName)
      .Num("mhz", c.Mhz)
      .Done();
}

Status Decode(const json& j, InfoStat& h) {
  return Fields(j, "InfoStat")
      .Str("hostname", h.Hostname)
      .Num("uptime", h.Uptime)
      .Num("bootTime", h.BootTime)
      .Num("procs", h.Procs)
      .Str("os", h.OS)
      .Str("platform", h.Platform)
      .Str("platformFamily", h.PlatformFamily)
      .Str("platformVersion", h.PlatformVersion)
      .Str("kernelVersion", h.KernelVersion)
      .Str("virtualizationSystem", h.VirtualizationSystem)
      .Str("virtualizationRole", h.VirtualizationRole)
      .Str("hostid", h.HostID)
      .Done();
}

Status Decode(const json& j, InterfaceAddr& a) {
  return Fields(j, "InterfaceAddr").Str("addr", a.Addr).Done();
}

Status Decode(const json& j, InterfaceStat& i) {
  return Fields(j, "InterfaceStat")
      .Num("mtu", i.MTU)
      .Str("name", i.Name)
      .Str("hardwareaddr", i.HardwareAddr)
      .List("flags", i.Flags, Scalar<std::string>)
      .List("addrs", i.Addrs, [](const json& v, InterfaceAddr& a) { return Decode(v, a); })
      .Done();
}

Status Decode(const json& j, WanConnection& c) {
  return Fields(j, "WanConnection")
      .Str("interfaceIp", c.InterfaceIP)
      .Str("connectionType", c.ConnectionType)
      .Str("interfaceName", c.InterfaceName)
      .Str("modemModel", c.ModemModel)
      .Str("modemVersion", c.ModemVersion)
      .Str("networkProvider", c.NetworkProvider)
      .Str("iccid", c.ICCID)
      .Str("imei", c.IMEI)
      .Str("imsi", c.IMSI)
      .Obj("Stats", c.Stats, [](const json& v, hub::WanStats& s) { return Decode(v, s); })
      .Done();
}

Status Decode(const json& j, SystemOsInfo& o) {
  return Fields(j, "SystemOsInfo")
      .List("cpu", o.Cpu, [](const json& v, CpuInfo& c) { return Decode(v, c); })
      .Opt("host", o.Host, [](const json& v, InfoStat& h) { return Decode(v, h); })
      .List("netInterfaces", o.NetInterfaces,
            [](const json& v, InterfaceStat& i) { return Decode(v, i); })
      .List("wanConnections", o.WanConnection,
            [](const json& v, WanConnection& c) { return Decode(v, c); })
      .Done();
}

Status Decode(const json& j, MobileNetwork& m) {
  return Fields(j, "MobileNetwork").Str("operator", m.Operator).Str("iccid", m.ICCID).Done();
}

Status Decode(const json& j, Hardware& h) {
  return Fields(j, "Hardware")
      .Obj("mobileNet", h.MobileNetwork,
           [](const json& v, MobileNetwork& m) { return Decode(v, m); })
      .Done();
}

Status Decode(const json& j, SysormFullSystemInfo& f) {
  return Fields(j, "SysormFullSystemInfo")
      .Obj("osInfo", f.OsInfo, [](const json& v, SystemOsInfo& o) { return Decode(v, o); })
      .Obj("hardware", f.Hardware, [](const json& v, Hardware& h) { return Decode(v, h); })
      .Done();
}

Status Decode(const json& j, CpuAvgStat& c) {
  return Fields(j, "CpuAvgStat")
      .Num("load1", c.Load1)
      .Num("load5", c.Load5)
      .Num("load15", c.Load15)
      .Done();
}

Status Decode(const json& j, DiskUsageStat& d) {
  return Fields(j, "DiskUsageStat")
      .Str("path", d.Path)
      .Str("fstype", d.Fstype)
      .Num("total", d.Total)
      .Num("free", d.Free)
      .Num("used", d.Used)
      .Num("usedPercent", d.UsedPercent)
      .Num("inodesTotal", d.InodesTotal)
      .Num("inodesUsed", d.InodesUsed)
      .Num("inodesFree", d.InodesFree)
      .Num("inodesUsedPercent", d.InodesUsedPercent)
      .Done();
}

Status Decode(const json& j, Memory& m) {
  return Fields(j, "Memory")
      .Num("total", m.Total)
      .Num("available", m.Available)
      .Num("used", m.Used)
      .Num("usedPercent", m.UsedPercent)
      .Num("free", m.Free)
      .Num("swapTotal", m.SwapTotal)
      .Num("swapUsed", m.SwapUsed)
      .Num("swapFree", m.SwapFree)
      .Num("swapUsedPercent", m.SwapUsedPercent)
      .Done();
}

Status Decode(const json& j, Addr& a) {
  return Fields(j, "Addr").Str("ip", a.IP).Num("port", a.Port).Done();
}

Status Decode(const json& j, ConnectionStat& c) {
  auto addr = [](const json& v, Addr& a) { return Decode(v, a); };
  return Fields(j, "ConnectionStat")
      .Num("fd", c.Fd)
      .Num("family", c.Family)
      .Num("type", c.Type)
      .Obj("localaddr", c.Laddr, addr)
      .Obj("remoteaddr", c.Raddr, addr)
      .Str("status", c.Status)
      .List("uids", c.Uids, Scalar<int32_t>)
      .Num("pid", c.Pid)
      .Done();
}

Status Decode(const json& j, SystemNetworkingInfo& n) {
  return Fields(j, "SystemNetworkingInfo")
      .List("connStats", n.ConnectionStats,
            [](const json& v, ConnectionStat& c) { return Decode(v, c); })
      .Done();
}

Status Decode(const json& j, EMMCInfo& e) {
  return Fields(j, "EMMCInfo")
      .Num("lifeTimeWriteKilobytes", e.LifeTimeWriteKilobytes)
      .Str("lifeTimeEstimateTypeA", e.LifeTimeEstimateTypeA)
      .Str("lifeTimeEstimateTypeB", e.LifeTimeEstimateTypeB)
      .Str("preEolInfo", e.PreEOLInfo)
      .Done();
}

Status Decode(const json& j, SystemActivityInfo& a) {
  return Fields(j, "SystemActivityInfo")
      .Opt("cpu", a.Cpu, [](const json& v, CpuAvgStat& c) { return Decode(v, c); })
      .Opt("hdd", a.Hdd, [](const json& v, DiskUsageStat& d) { return Decode(v, d); })
      .Obj("mem", a.Mem, [](const json& v, Memory& m) { return Decode(v, m); })
      .Obj("net", a.Net, [](const json& v, SystemNetworkingInfo& n) { return Decode(v, n); })
      .Obj("emmc", a.Emmc, [](const json& v, EMMCInfo& e) { return Decode(v, e); })
      .Done();
}

Status Decode(const json& j, SysormAppVersionsReport& r) {
  return Fields(j, "SysormAppVersionsReport")
      .Str("name", r.Name)
      .Str("status", r.Status)
      .Str("ver", r.Version)
      .Str("update_ver", r.AvailableUpdateVersion)
      .Done();
}

Result<json> Parse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail("unexpected end of JSON input");
  }
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("invalid JSON in sysorm answer");
  return doc;
}

template <class T>
Status DecodeText(std::string_view text, T& out) {
  auto doc = Parse(text);
  if (!doc) return std::unexpected(doc.error());
  T value{};
  if (auto st = Decode(*doc, value); !st) return st;
  out = std::move(value);
  return {};
}

}  // namespace

Status DecodeSysormJson(std::string_view json, SysormFullSystemInfo& out) {
  return DecodeText(json, out);
}

Status DecodeSysormJson(std::string_view json, SystemActivityInfo& out) {
  return DecodeText(json, out);
}

Status DecodeSysormJson(std::string_view text, std::vector<SysormAppVersionsReport>& out) {
  auto doc = Parse(text);
  if (!doc) return std::unexpected(doc.error());
  std::vector<SysormAppVersionsReport> list;
  auto st = Fields(json::object({{"list", *doc}}), "answer")
                .List("list", list,
                      [](const json& v, SysormAppVersionsReport& r) { return Decode(v, r); })
                .Done();
  if (!st) return st;
  out = std::move(list);
  return {};
}

}  // namespace corvane::integration::clients
