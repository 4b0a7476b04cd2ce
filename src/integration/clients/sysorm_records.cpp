/*
 * Decodes sysorm's JSON answers into the full-system, activity and app-version records. JsonFields
 * overloads give record::Read the keys of each answer record. The nested WAN and eMMC records use
 * the lists in hub/sysorm_json.hpp, so the report later writes those parts under the same keys
 * they were read with. DecodeSysormJson first rejects blank or malformed text in ParseAnswer. It
 * then reads into a fresh value, which replaces the caller's record only when every field has been
 * read.
 */
#include "integration/clients/sysorm_records.hpp"

#include <nlohmann/json.hpp>

#include "hub/sysorm_json.hpp"
#include "utils/record.hpp"

namespace corvane::integration::clients {

// Field lists of the answers. Only reading uses them, so nothing here is omitted when empty.
using record::Field;

constexpr auto JsonFields(record::Tag<CpuInfo>) {
  using C = CpuInfo;
  return record::Describe("CpuInfo", Field("cpu", &C::CPU), Field("vendorId", &C::VendorID),
                          Field("family", &C::Family), Field("model", &C::Model),
                          Field("physicalId", &C::PhysicalID), Field("cores", &C::Cores),
                          Field("modelName", &C::ModelName), Field("mhz", &C::Mhz));
}

constexpr auto JsonFields(record::Tag<InfoStat>) {
  using H = InfoStat;
  return record::Describe(
      "InfoStat", Field("hostname", &H::Hostname), Field("uptime", &H::Uptime),
      Field("bootTime", &H::BootTime), Field("procs", &H::Procs), Field("os", &H::OS),
      Field("platform", &H::Platform), Field("platformFamily", &H::PlatformFamily),
      Field("platformVersion", &H::PlatformVersion), Field("kernelVersion", &H::KernelVersion),
      Field("virtualizationSystem", &H::VirtualizationSystem),
      Field("virtualizationRole", &H::VirtualizationRole), Field("hostid", &H::HostID));
}

constexpr auto JsonFields(record::Tag<InterfaceAddr>) {
  return record::Describe("InterfaceAddr", Field("addr", &InterfaceAddr::Addr));
}

// hardwareaddr is all lower case, unlike most keys here. Each addrs element is read through the
// InterfaceAddr list.
constexpr auto JsonFields(record::Tag<InterfaceStat>) {
  using I = InterfaceStat;
  return record::Describe("InterfaceStat", Field("mtu", &I::MTU), Field("name", &I::Name),
                          Field("hardwareaddr", &I::HardwareAddr), Field("flags", &I::Flags),
                          Field("addrs", &I::Addrs));
}

// The wanConnections key fills the WanConnection member through the WanConnection list of
// sysorm_json.hpp. There, guid is kWriteOnly, so sysorm's answer cannot set it.
constexpr auto JsonFields(record::Tag<SystemOsInfo>) {
  using O = SystemOsInfo;
  return record::Describe("SystemOsInfo", Field("cpu", &O::Cpu), Field("host", &O::Host),
                          Field("netInterfaces", &O::NetInterfaces),
                          Field("wanConnections", &O::WanConnection));
}

constexpr auto JsonFields(record::Tag<MobileNetwork>) {
  return record::Describe("MobileNetwork", Field("operator", &MobileNetwork::Operator),
                          Field("iccid", &MobileNetwork::ICCID));
}

// mobileNet is the only key mapped for the hardware object.
constexpr auto JsonFields(record::Tag<Hardware>) {
  return record::Describe("Hardware", Field("mobileNet", &Hardware::MobileNetwork));
}

// osInfo and hardware are the two keys mapped at the top level of the system-report answer.
constexpr auto JsonFields(record::Tag<SysormFullSystemInfo>) {
  return record::Describe("SysormFullSystemInfo", Field("osInfo", &SysormFullSystemInfo::OsInfo),
                          Field("hardware", &SysormFullSystemInfo::Hardware));
}

constexpr auto JsonFields(record::Tag<CpuAvgStat>) {
  return record::Describe("CpuAvgStat", Field("load1", &CpuAvgStat::Load1),
                          Field("load5", &CpuAvgStat::Load5), Field("load15", &CpuAvgStat::Load15));
}

constexpr auto JsonFields(record::Tag<DiskUsageStat>) {
  using D = DiskUsageStat;
  return record::Describe("DiskUsageStat", Field("path", &D::Path), Field("fstype", &D::Fstype),
                          Field("total", &D::Total), Field("free", &D::Free),
                          Field("used", &D::Used), Field("usedPercent", &D::UsedPercent),
                          Field("inodesTotal", &D::InodesTotal),
                          Field("inodesUsed", &D::InodesUsed), Field("inodesFree", &D::InodesFree),
                          Field("inodesUsedPercent", &D::InodesUsedPercent));
}

constexpr auto JsonFields(record::Tag<Memory>) {
  using M = Memory;
  return record::Describe("Memory", Field("total", &M::Total), Field("available", &M::Available),
                          Field("used", &M::Used), Field("usedPercent", &M::UsedPercent),
                          Field("free", &M::Free), Field("swapTotal", &M::SwapTotal),
                          Field("swapUsed", &M::SwapUsed), Field("swapFree", &M::SwapFree),
                          Field("swapUsedPercent", &M::SwapUsedPercent));
}

constexpr auto JsonFields(record::Tag<Addr>) {
  return record::Describe("Addr", Field("ip", &Addr::IP), Field("port", &Addr::Port));
}

// localaddr and remoteaddr fill Laddr and Raddr, and each is read through the Addr list.
constexpr auto JsonFields(record::Tag<ConnectionStat>) {
  using C = ConnectionStat;
  return record::Describe("ConnectionStat", Field("fd", &C::Fd), Field("family", &C::Family),
                          Field("type", &C::Type), Field("localaddr", &C::Laddr),
                          Field("remoteaddr", &C::Raddr), Field("status", &C::Status),
                          Field("uids", &C::Uids), Field("pid", &C::Pid));
}

constexpr auto JsonFields(record::Tag<SystemNetworkingInfo>) {
  return record::Describe("SystemNetworkingInfo",
                          Field("connStats", &SystemNetworkingInfo::ConnectionStats));
}

constexpr auto JsonFields(record::Tag<SystemActivityInfo>) {
  using A = SystemActivityInfo;
  return record::Describe("SystemActivityInfo", Field("cpu", &A::Cpu), Field("hdd", &A::Hdd),
                          Field("mem", &A::Mem), Field("net", &A::Net), Field("emmc", &A::Emmc));
}

// ver and update_ver fill Version and AvailableUpdateVersion. update_ver is snake_case, while the
// other multi-word keys in these lists are camelCase.
constexpr auto JsonFields(record::Tag<SysormAppVersionsReport>) {
  using R = SysormAppVersionsReport;
  return record::Describe("SysormAppVersionsReport", Field("name", &R::Name),
                          Field("status", &R::Status), Field("ver", &R::Version),
                          Field("update_ver", &R::AvailableUpdateVersion));
}

namespace {

// Blank text such as "" or "\t\n" fails with the same "unexpected end of JSON input" message that
// DecodeTasks uses for blank bodies.
Result<nlohmann::json> ParseAnswer(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail("unexpected end of JSON input");
  }
  // Parsing with allow_exceptions false returns a discarded value on a syntax error instead of
  // throwing, and that value is turned into a Fail.
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("invalid JSON in sysorm answer");
  return doc;
}

// `out` changes only when the whole answer decodes. A list answer is named "answer.list" in
// errors.
template <class T>
Status DecodeAnswer(std::string_view text, T& out, std::string_view name, std::string_view key) {
  auto doc = ParseAnswer(text);
  if (!doc) return std::unexpected(doc.error());
  // Reading goes into a local value so that a failure partway through, for example a string where
  // a number is expected, leaves out exactly as it was.
  T value{};
  // The name and key passed in label the errors. The two object answers pass empty ones, so their
  // errors carry no prefix.
  if (auto st = record::Read(*doc, value, {record::ErrorStyle::kRecord, name, key}); !st) {
    return st;
  }
  out = std::move(value);
  return {};
}

}  // namespace

Status DecodeSysormJson(std::string_view json, SysormFullSystemInfo& out) {
  return DecodeAnswer(json, out, {}, {});
}

Status DecodeSysormJson(std::string_view json, SystemActivityInfo& out) {
  return DecodeAnswer(json, out, {}, {});
}

// Unlike the two object answers, this one expects a top-level JSON array and reads each element
// through the SysormAppVersionsReport list.
Status DecodeSysormJson(std::string_view text, std::vector<SysormAppVersionsReport>& out) {
  return DecodeAnswer(text, out, "answer", "list");
}

}  // namespace corvane::integration::clients
